#include "responses/FileResponses.h"

#include <utility>

#include "responses/FileContentCache.h"
#include "responses/HTTPAsyncFileResponse.h"
#include "responses/HTTPCachedFileResponse.h"
#include "responses/HTTPFileResponse.h"
#include "support/MediaTypes.h"

namespace qv {

HTTPResponsePtr fileResponseFor(const std::string& filePath, const FileAttributes& info,
                                ResponseSinkRef sink, std::string client) {
  FileContentCache& cache = FileContentCache::shared();
  if (CachedFilePtr cached = cache.find(filePath, info))
    return std::make_shared<HTTPCachedFileResponse>(std::move(cached));
  // The type follows the name asked for, also when that name is a link.
  std::string contentType = MediaTypeTable::system().typeForPath(filePath);
  if (CachedFilePtr loaded = cache.load(filePath, info, contentType))
    return std::make_shared<HTTPCachedFileResponse>(std::move(loaded));
  // Served from the lookup just made: no second one.
  std::shared_ptr<StoredFileResponse> file;
  if (info.size <= kMaxSynchronousFileSize) {
    file = HTTPFileResponse::create(filePath, std::move(sink), info);
  } else {
    file = HTTPAsyncFileResponse::create(filePath, std::move(sink), std::move(client), info);
  }
  if (file) file->setContentType(std::move(contentType));
  return file;
}

}  // namespace qv
