#pragma once

#include <asio/io_context.hpp>

namespace qv {

// The one io_context of the process, run by a small pool of threads. Every
// serial queue is a strand on it. Started on first use, stopped at exit.
asio::io_context& ioContext();

}  // namespace qv
