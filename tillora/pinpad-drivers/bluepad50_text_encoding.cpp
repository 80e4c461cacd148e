/*
 * Converts UTF-8 text to one of the pad's single-byte charsets through iconv. The charset is
 * mapped to an iconv name, a descriptor is opened for that one call, and the output is cut to the
 * bytes written. The result is all or nothing: a failed conversion gives no partial text.
 */
#include "tillora/pinpad-drivers/bluepad50_text_encoding.h"

#include <iconv.h>

#include <cerrno>

namespace vendamo {

namespace {
const char* charsetName(Bluepad50Charset charset) {
    switch (charset) {
        case Bluepad50Charset::Iso8859_2:
            return "ISO-8859-2";
        case Bluepad50Charset::Windows1252:
            return "WINDOWS-1252";
        case Bluepad50Charset::Iso8859_1:
            break;
    }
    return "ISO-8859-1";
}

class IconvHandle {
  public:
    explicit IconvHandle(const char* to) : handle_(iconv_open(to, "UTF-8")) {}
    ~IconvHandle() {
        if (valid()) iconv_close(handle_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    // iconv_open reports failure as -1, not null, and the destructor must not close that value.
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

  private:
    iconv_t handle_;
};
}  // namespace

std::optional<vplatform::Bytes> bluepad50Encode(std::string_view utf8, Bluepad50Charset charset) {
    // Every charset here is single-byte: one output byte per character at most.
    vplatform::Bytes out(utf8.size());
    // Empty text is a success with no bytes, distinct from nullopt.
    if (utf8.empty()) return out;
    IconvHandle cd(charsetName(charset));
    if (!cd.valid()) return std::nullopt;
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size();
    if (iconv(cd.get(), &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    // "é" takes two bytes in UTF-8 and one in ISO-8859-1: out starts at 2, outLeft ends at 1, and
    // one byte is kept.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace vendamo
