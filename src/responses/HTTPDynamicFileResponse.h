#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "responses/HTTPAsyncFileResponse.h"
#include "responses/ResponseSink.h"

namespace qv {

// Placeholder name -> the text that replaces the whole placeholder.
using ReplacementDictionary = std::map<std::string, std::string>;

// Serves a text file as a template: every placeholder (separator, name,
// separator) whose name is in the dictionary is replaced by its text while the
// file streams out in chunked coding. Reads are those of the asynchronous file
// response; only the turning of read bytes into pieces differs.
class HTTPDynamicFileResponse : public HTTPAsyncFileResponse {
 public:
  // initWithFilePath:forConnection:separator:replacementDictionary: — absent
  // when the file cannot be served or the separator is empty (an empty
  // separator cannot delimit anything).
  static std::shared_ptr<HTTPDynamicFileResponse> create(
      const std::string& path, ResponseSinkRef connection, const std::string& separator,
      std::shared_ptr<const ReplacementDictionary> replacements);

  // The body length is unknown until the file has been read.
  bool isChunked() override { return true; }
  uint64_t contentLength() override { return 0; }
  void setOffset(uint64_t) override {}
  std::optional<Data> readDataOfLength(uint64_t length) override;
  bool isDone() override { return done_; }
  // The body is the template's output, not the stored file: the file's
  // validators do not describe it.
  const HeaderFields& httpHeaders() override { return HTTPResponse::httpHeaders(); }
  const FileValidators* validators() override { return nullptr; }
  FileHandlePtr bodyFile() override { return nullptr; }

 protected:
  HTTPDynamicFileResponse() = default;
  bool initWithFilePath(const std::string& path, ResponseSinkRef connection,
                        const std::string& separator,
                        std::shared_ptr<const ReplacementDictionary> replacements);
  void processReadBuffer() override;

  std::vector<uint8_t> separator_;
  std::shared_ptr<const ReplacementDictionary> replacementDict_;
  // Bytes at the start of the held bytes that are final output (substituted
  // text); they are not scanned again.
  uint64_t settled_ = 0;
  // Whether the whole body has been handed out, as of the last piece taken.
  // Kept on the connection's side so isDone never looks at what the read
  // queue may be writing.
  bool done_ = false;
};

}  // namespace qv
