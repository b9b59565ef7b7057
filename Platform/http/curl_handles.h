#pragma once

// RAII owners of libcurl handles, and the one-time global initialisation.
// Internal to Platform/http.

#include <curl/curl.h>

#include <memory>

namespace halcyte::curl {

// curl_global_init, once per process and thread-safe; returns false when it failed.
bool ensureGlobalInit();

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A header list that keeps ownership when an append fails.
class Slist {
 public:
  // False when libcurl could not allocate the entry.
  bool append(const char* line) {
    curl_slist* grown = curl_slist_append(list_.get(), line);
    if (!grown) return false;
    list_.release();
    list_.reset(grown);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct StringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using String = std::unique_ptr<char, StringDeleter>;

}  // namespace halcyte::curl
