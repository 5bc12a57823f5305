#include "responses/FileReplyHeaders.h"

namespace qv {

HeaderFields fileReplyHeaders(const FileValidators& validators, const std::string& contentType) {
  HeaderFields fields;
  fields.set("ETag", validators.entityTag);
  fields.set("Last-Modified", validators.lastModifiedText);
  if (!contentType.empty()) fields.set("Content-Type", contentType);
  // A shared file is the user's content, never a page of the share: an HTML
  // or SVG file opened in a browser runs (if at all) in an origin of its
  // own, without the credentials the browser holds for the share, and no
  // file is read as a type other than the one announced.
  fields.set("Content-Security-Policy", "sandbox");
  fields.set("X-Content-Type-Options", "nosniff");
  return fields;
}

}  // namespace qv
