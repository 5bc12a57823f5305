// DAVConnection: "GET <folder>/?download=zip" sends the folder's tree as one
// ZIP archive. Every other query string is mapped as it always is.
#include <unistd.h>

#include "responses/HTTPStatusResponse.h"
#include "responses/ZipFolderResponse.h"
#include "webdav/DAVConnection.h"
#include "webdav/DAVFileOps.h"

namespace qv {
namespace {

// The archive's name: the folder's own, the share's folder name for the
// root, "share" for a root that has none ("/").
std::string archiveNameFor(const std::string& folder) {
  std::string_view path = folder;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);
  return std::string(name.empty() ? "share" : name) + ".zip";
}

}  // namespace

HTTPResponsePtr DAVConnection::zipDownloadResponse(const std::string& method,
                                                   const std::optional<std::string>& path) {
  if (method != "GET" && method != "HEAD") return nullptr;
  std::optional<QueryParams> params = parseGetParams();
  if (!params) return nullptr;
  auto download = params->find("download");
  if (download == params->end() || download->second != "zip") return nullptr;
  std::optional<std::string> folder = filePathForURIAllowDirectory(path, true);
  const std::optional<std::string>& root = config()->documentRoot();
  if (!folder || !root || !isFolder(*folder))
    return nullptr;  // a file, or nothing: served as without the query
  // Refused before the reply starts: once it has, a failure can only cut it short.
  if (::access(folder->c_str(), R_OK | X_OK) != 0) return HTTPStatusResponse::create(403);
  return ZipFolderResponse::create(*folder, *root, archiveNameFor(*folder), weak_from_this(),
                                   connectionQueue(), clientAddress_);
}

}  // namespace qv
