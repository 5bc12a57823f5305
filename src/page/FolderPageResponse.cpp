/*
 * Lists and renders a folder up front in create, then hands the finished page to HTTPDataResponse
 * and sets the headers that go with it.
 */
#include "page/FolderPageResponse.h"

namespace qv {

std::shared_ptr<FolderPageResponse> FolderPageResponse::create(const std::string& folderFilePath,
                                                               const std::string& folderPath,
                                                               const FolderPageOptions& options) {
  std::optional<std::vector<FolderEntry>> entries = listFolder(folderFilePath);
  // Only a failed listing gives null; an empty folder still gets a page.
  if (!entries) return nullptr;
  return std::make_shared<FolderPageResponse>(
      renderFolderPage(folderPath, std::move(*entries), options));
}

FolderPageResponse::FolderPageResponse(std::string page)
    : HTTPDataResponse(Data::fromString(std::move(page))) {
  fields_.set("Content-Type", "text/html; charset=utf-8");
  // Must accompany this page, whose inline script and style it names by hash.
  fields_.set("Content-Security-Policy", folderPageContentSecurityPolicy());
  fields_.set("X-Content-Type-Options", "nosniff");
  // The listing changes under the page: a browser asks again each time.
  fields_.set("Cache-Control", "no-cache");
}

}  // namespace qv
