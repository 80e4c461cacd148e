/*
 * Feeds arbitrary bytes to the gateway reply readers under libFuzzer. The first byte selects the
 * form, SOAP or JSON group and the rest is the reply text, which goes to the readers of that group
 * in turn. Results are thrown away, since only a crash, a hang, a sanitizer report or an
 * unexpected exception counts as a finding.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/uesoap/corvanta_form_codec.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_uesoap_object.h"
#include "corvanta/uesoap/corvanta_uesoap_records.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"

// Any gateway reply, read as a form, SOAP or JSON reply, must give a result or a named failure:
// never crash, hang or read out of bounds. The first byte picks the reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vendamo;
    // Without a first byte there is no selector, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            static constexpr CorvantaFormReplyKeys kKeys[] = {CorvantaFormReplyKeys::All,
                                                              CorvantaFormReplyKeys::WithoutIccData,
                                                              CorvantaFormReplyKeys::Void};
            CorvantaTransactionResponse r;
            // Here the first byte is a multiple of three, so dividing by three gives an
            // independent choice of key set: 0 picks All, 3 WithoutIccData, 6 Void, 9 All again.
            CorvantaFormReply::read(text, r, kKeys[(data[0] / 3) % 3]);
            CorvantaFormBody::redactedForm(text);
            CorvantaUrlEncoding::rawurldecodeAll(text);
            break;
        }
        case 1: {
            // CorvantaException is the named failure allowed here; any other exception escapes and
            // stops the run.
            try {
                CorvantaUesoapService::parseForException(text);
            } catch (const CorvantaException&) {
            }
            CorvantaTransactionResponse::initWithXML(text);
            CorvantaUesoapTransactionObject::initWithXML(text);
            CorvantaUesoapCreditCardData::initWithXML(text);
            CorvantaUesoapObject::htmlEntityDecode(std::string(text));
            break;
        }
        default:
            CorvantaUesoapService::jsonReplyObject(text);
            break;
    }
    return 0;
}
