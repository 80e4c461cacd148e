#pragma once

// What the gateway is asked for an Orvik transaction: the card data as the gateway takes it, the
// online authorisation request, the documents of the confirmation, the void and the offline, deferred
// and voice-referral notifications, and the stored request of one that could not be sent. Built from
// the transaction's facts alone; the driver sends them on its write thread and keeps what the answers
// change. Stateless, no thread and no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/pinpad/transaction_check_list.h"
#include "tillora/store/offline_record.h"
#include "tillora/vureduduxml/online_auth_request.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

class TilloraPropertiesImpl;

struct OrvikGatewayFacts {
    std::int64_t transactionType = 1;  // 1 sale, 2 refund
    std::int64_t amount = 0;           // minor units, without the gratuity
    std::int64_t gratuity = 0;
    std::int64_t amountType = 0;
    OptionalText reference;
    std::uint64_t interfaceType = 0;  // 1 chip, 2 stripe, 3 and 4 contactless
    std::vector<std::shared_ptr<CEXIccTag>> iccTags;
    OptionalText track2;           // the stripe's encrypted track
    OptionalText keySerialNumber;  // of the stripe's encryption
    OptionalText maskedTrack2;
    OptionalText maskedPan;
    bool padTakesPin = false;  // the pad's P2PE status allows an online PIN
    TransactionCheckList checks;
    std::shared_ptr<AuthResponse> authorisation;  // the online authorisation's answer, when there was one
    OptionalText signaturePng;                    // the captured signature, Base64 PNG
    std::shared_ptr<TilloraPropertiesImpl> configuration;
};

class OrvikGatewayRequests {
  public:
    using IccTags = VureDuduXml::IccTags;
    using Extended = VureDuduXml::ExtendedProperties;

    // The card's tags as the gateway takes them: encrypted data renamed, key serial numbers and the
    // online PIN block moved to extended properties (the block only when the pad takes PINs), the
    // masked PAN dropped and, for a chip or tap, the TVR and other amount and the configured terminal
    // capabilities added. The masked track 2 a tag carries, if any, replaces the driver's.
    struct CardData {
        IccTags tags;
        Extended extended;
        bool onlinePinPresent = false;
        OptionalText maskedTrack2;
    };
    static CardData cardData(const OrvikGatewayFacts& facts);
    // The configured terminal capabilities (9F33) for the card's application; the pad's own are kept
    // once as the dynamic ones.
    static IccTags withTerminalCapabilities(const IccTags& tags,
                                            const std::shared_ptr<TilloraPropertiesImpl>& configuration);

    // The online authorisation of the card; `location` as the host's location service gave it.
    static OnlineAuthRequest authRequest(const OrvikGatewayFacts& facts, const CardData& card,
                                         Extended location);

    // A notification's document (`kind` is the driver's action type), with the approval code an
    // offline or deferred notification makes for itself. Empty with the error when it cannot be
    // written.
    struct Document {
        std::string xml;
        std::optional<vplatform::Error> error;
        OptionalText offlineAuthCode;
        CardData card;
    };
    static Document notification(const VureDuduXml& gateway, std::int32_t kind,
                                 const OrvikGatewayFacts& facts, std::chrono::system_clock::time_point now);
    // The answer a document that could not be written stands for: its error, a decline when that is a
    // transaction error.
    static std::shared_ptr<AuthResponse> unwritten(const std::optional<vplatform::Error>& error);

    // Whether a notification the gateway did not take is stored to be sent later: only with offline
    // processing, for a card in date, and for an offline approval only while the store has room.
    // `cardInDate` and `storageAvailable` report why not; they are asked only when it matters.
    static bool storedOffline(std::int32_t kind, const OrvikGatewayFacts& facts,
                              const std::shared_ptr<RequestResponse>& answer,
                              const std::function<bool()>& cardInDate,
                              const std::function<bool()>& storageAvailable);
    static OfflineTransactionRecord offlineRecord(std::int32_t kind, const OrvikGatewayFacts& facts,
                                                  const std::string& document,
                                                  std::chrono::system_clock::time_point now);
    static std::int64_t authType(std::int32_t kind);
    static std::string requestType(std::int32_t kind, std::int64_t transactionType);
};

}  // namespace vendamo
