#pragma once

// Kept while the file responses still include this path: what a look at a
// file tells now lives in support/, the reply fields beside the responses.
#include "responses/FileReplyHeaders.h"
#include "support/FileAttributes.h"
