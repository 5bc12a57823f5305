#pragma once

#include <memory>
#include <string>

#include "page/FolderPage.h"
#include "responses/HTTPDataResponse.h"

namespace qv {

// The answer to GET or HEAD of a folder that has no index file: its page,
// with the policy that lets only the page's own script and style run.
class FolderPageResponse : public HTTPDataResponse {
 public:
  // `folderFilePath`: the folder on disk; `folderPath`: its path below the
  // root (decoded bytes, "/" for the root). Absent when the folder cannot be
  // read.
  static std::shared_ptr<FolderPageResponse> create(const std::string& folderFilePath,
                                                    const std::string& folderPath,
                                                    const FolderPageOptions& options);

  explicit FolderPageResponse(std::string page);
  const HeaderFields& httpHeaders() override { return fields_; }

 private:
  HeaderFields fields_;
};

}  // namespace qv
