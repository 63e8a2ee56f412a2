// libcurl doing the library's HTTP/1.0 exchange: the same head, a fresh connection each time.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "bench_http.h"

namespace {

// libcurl may deliver one body in several pieces, so a piece is appended, not assigned. Returning
// anything but the full byte count would make curl_easy_perform fail with a write error.
size_t keep_body(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

void BM_http_libcurl(benchmark::State &state) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        state.SkipWithError("curl_easy_init failed");
        return;
    }
    // The head the library sends, and no more: curl's own Accept line is taken out.
    curl_slist *head = nullptr;
    head = curl_slist_append(head, "Accept:");
    head = curl_slist_append(head, "Content-Type: application/json");
    // Written by hand because libcurl adds no Content-Length to a GET without a body.
    head = curl_slist_append(head, "Content-Length: 0");
    head = curl_slist_append(head, "Connection: close");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, "http://" BENCH_HTTP_HOST BENCH_HTTP_PATH);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Brevane-Win32/4.0");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, head);
    // The handle outlives the iterations and would otherwise keep its connection for the next one.
    // This option refuses a cached connection, and the next closes the new one after the transfer.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 6000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // Without this, the replies of successive iterations would pile up in one string.
        body.clear();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
    // libcurl does not copy the header list, so it must live until the last transfer. A failed
    // request leaves the loop by break and is cleaned up here too.
    curl_slist_free_all(head);
    curl_easy_cleanup(curl);
}
// Much of an exchange is spent waiting on the socket, which CPU time would not count.
BENCHMARK(BM_http_libcurl)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
