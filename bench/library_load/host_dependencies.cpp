// The same host program linking only the SDK's dependencies that every host loads, each one used so
// that it is loaded.
#include <duktape.h>
#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <png.h>
#include <sqlite3.h>

// Duktape has no call that does not make a heap; taking a function's address binds it all the same.
void* volatile duktapeSymbol = reinterpret_cast<void*>(&duk_get_top);

int main() {
    const bool loaded = OpenSSL_version(OPENSSL_VERSION) && TLS_method() && sqlite3_libversion() &&
                        XML_ExpatVersion() && duktapeSymbol && png_access_version_number();
    return loaded ? 0 : 3;
}
