// The bare side of a first start-up: a fresh process that links only libcurl and OpenSSL, sends the
// requests one SDK start-up sent, in order, each server's on one fresh connection (one libcurl handle
// per server, opened in this process), and derives the store keys that start-up derives, as the store's
// format fixes them (PBKDF2-HMAC-SHA1, 64000 rounds, a 32-byte key from a 16-byte salt).
//
// Arguments: the request file and the number of derivations. The file holds one request per block:
//   <ca file>\n<method>\n<url>\n<header count>\n<header line>...\n<body size>\n<body bytes>\n
// Exits 0 when every request was answered below 500 and every derivation succeeded.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Request {
    std::string caFile;
    std::string method;
    std::string url;
    std::vector<std::string> headers;
    std::string body;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool readRequests(const char* path, std::vector<Request>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    for (;;) {
        Request r;
        if (!std::getline(in, r.caFile)) return true;
        std::string count, size;
        if (!std::getline(in, r.method) || !std::getline(in, r.url) || !std::getline(in, count)) return false;
        for (long i = std::atol(count.c_str()); i > 0; --i) {
            std::string line;
            if (!std::getline(in, line)) return false;
            r.headers.push_back(line);
        }
        if (!std::getline(in, size)) return false;
        r.body.resize(static_cast<std::size_t>(std::atol(size.c_str())));
        if (!in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()))) return false;
        in.ignore(1);
        out.push_back(std::move(r));
    }
}

bool send(CURL* easy, const Request& r) {
    curl_easy_reset(easy);  // keeps the handle's open connection
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, r.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
                    status < 500;
    curl_slist_free_all(headers);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::vector<Request> requests;
    if (!readRequests(argv[1], requests)) return 3;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bool ok = true;
    {
        // One handle per server: its own fresh connection, kept for that server's later requests.
        std::map<std::string, std::unique_ptr<CURL, void (*)(CURL*)>> handles;
        for (const auto& r : requests) {
            const std::string server = r.url.substr(0, r.url.find('/', r.url.find("//") + 2));
            auto it = handles.find(server);
            if (it == handles.end())
                it = handles
                         .emplace(server, std::unique_ptr<CURL, void (*)(CURL*)>(curl_easy_init(),
                                                                                 &curl_easy_cleanup))
                         .first;
            ok = ok && it->second && send(it->second.get(), r);
        }
    }
    const char password[] = "a store password";
    unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char key[32];
    for (long i = std::atol(argv[2]); i > 0; --i)
        ok = ok && PKCS5_PBKDF2_HMAC_SHA1(password, sizeof password - 1, salt, sizeof salt, 64000, sizeof key,
                                          key) == 1;
    curl_global_cleanup();
    return ok ? 0 : 1;
}
