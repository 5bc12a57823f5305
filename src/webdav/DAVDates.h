#pragma once

#include <ctime>
#include <string>

namespace qv {

// The two date forms of the property listing, always in GMT with English
// names, whatever the process's time zone and locale.

// "2014-03-05T09:07:02+00:00"
std::string creationDateString(time_t seconds);

// "Wed, 5 Mar 2014 09:07:02 GMT" (day of the month without a leading zero)
std::string lastModifiedDateString(time_t seconds);

// The same, appended to `out` (a listing writes thousands of them).
void appendCreationDate(std::string& out, time_t seconds);
void appendLastModifiedDate(std::string& out, time_t seconds);

}  // namespace qv
