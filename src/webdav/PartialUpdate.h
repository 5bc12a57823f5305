#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Data.h"
#include "responses/HTTPStatusResponse.h"
#include "support/HeaderFields.h"
#include "webdav/PUTResponse.h"

namespace qv {

// The media type a PATCH must carry to be a partial update.
inline constexpr std::string_view kPartialUpdateMediaType = "application/x-sabredav-partialupdate";

// Where the body of a partial update goes in the file.
struct UpdateRange {
  enum class Kind {
    Span,    // bytes first-last: exactly those bytes
    Open,    // bytes first-: from first on, as long as the body
    Suffix,  // bytes -count: from `count` bytes before the end
    Append,  // after the last byte
  };
  Kind kind = Kind::Append;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t count = 0;
};

// "X-Update-Range": "bytes=A-B", "bytes=A-", "bytes=-N" or "append". Absent
// when the field does not have one of these forms.
std::optional<UpdateRange> parseUpdateRangeField(std::string_view field);

// A request's "Content-Range": "bytes A-B/total" or "bytes A-B/*", a Span.
// Absent when malformed, or when the total is not above B.
std::optional<UpdateRange> parseContentRangeField(std::string_view field);

// Writes a body into a file at a range, replacing the file in one rename: the
// file is copied beside itself under a journaled temporary name (a clone
// where the file system shares blocks), the copy patched, and the copy put in
// the file's place. The file is never written in place, so at any moment it
// is wholly old or wholly new. Answered while it is created:
// 204 (PATCH) or 200 (PUT) once done, 201 when a PUT from byte 0 made the
// file, 404 for a PATCH of a missing file, 416 for a start past the end, 400
// when the range and the body length disagree, 409 for a folder in the way.
class PartialUpdateResponse : public HTTPStatusResponse {
 public:
  using Body = std::variant<Data, PUTResponse::BodyFile>;

  // `isPut`: a PUT with Content-Range, which may create the file from byte 0.
  PartialUpdateResponse(const std::string& filePath, const UpdateRange& range, const Body& body,
                        bool isPut, const std::optional<timespec>& modified = std::nullopt);

  // ETag and Last-Modified of the updated file; on 416 its Content-Range.

 private:
  void update(const std::string& filePath, const UpdateRange& range, const Body& body, bool isPut,
              const std::optional<timespec>& modified);
};

}  // namespace qv
