/*
 * Sends requests through one libcurl handle that is kept for the client's lifetime. request()
 * collects the reply body in memory, while download() writes it to a file so that large bodies do
 * not fill the test's own memory. The handle remembers options between transfers, so both methods
 * set the method, credentials, callbacks and time limit afresh each time.
 */
#include <cstdio>

#include "TestSupport.h"

namespace qv::test {
namespace {

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// fwrite counts items, hence the multiplication. A total below what curl handed over, as on a full
// disk, makes curl abort the transfer with a write error.
size_t writeFile(char* data, size_t size, size_t count, void* out) {
  return std::fwrite(data, size, count, static_cast<FILE*>(out)) * size;
}

// curl calls this once per header line, for each response of an exchange. Starting again at each
// status line leaves just the last response's fields, not those of the 401 that opened a digest
// login.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  auto* headers = static_cast<HeaderFields*>(out);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    *headers = HeaderFields();  // a new response (after a 401 or a 100)
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // The last character before the line end. For "X:\r\n" it is the colon at 1, before v at 2, so
    // the value is empty.
    size_t e = line.find_last_not_of("\r\n");
    headers->add(line.substr(0, colon),
                 e >= v && e != std::string::npos ? line.substr(v, e - v + 1) : "");
  }
  return size * count;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

CurlClient::CurlClient(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // A function-local static is initialised once, by the first client made, before any handle
  // exists.
  static CurlGlobal global;
  curl_ = curl_easy_init();
}

CurlClient::~CurlClient() {
  curl_easy_cleanup(curl_);
}

void CurlClient::applyCommonOptions() {
  curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, authScheme_);
  curl_easy_setopt(curl_, CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, password_.c_str());
  curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.empty() ? nullptr : caFile_.c_str());
}

CurlResponse CurlClient::request(const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers,
                                 const std::optional<std::string>& body) {
  CurlResponse response;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Puts the handle back to a plain GET, undoing a body or HEAD from the previous request.
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  applyCommonOptions();
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  if (body) {
    // curl keeps this pointer without copying, so the body must live until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  // Setting POSTFIELDS turns the request into a POST; this name replaces that on the wire, for PUT
  // or PROPFIND say. Null clears a name left from an earlier request.
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST,
                   method == "HEAD" || method == "GET" ? nullptr : method.c_str());
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  response.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle still points to the list, so it is detached before being freed.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return response;
}

CurlResponse CurlClient::download(const std::string& url, const std::string& toFile) {
  CurlResponse response;
  FILE* out = std::fopen(toFile.c_str(), "wb");
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
  applyCommonOptions();
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, writeFile);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &response.headers);
  // Ten minutes, against one in request(), for bodies of several gigabytes.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 600L);
  response.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
  std::fclose(out);
  return response;
}

}  // namespace qv::test
