#pragma once

// A reader of the current Kespa protocol, written from the wire format: it takes the host's bytes as
// its link delivers them (in any chunking), answers the initialisation (0x50 → 0x5001) with its block
// sizes and product, agrees a session when asked (its random number enciphered under the vendor token,
// a check value, then DES-CBC enciphered payloads both ways), answers device information, KSN, power
// and echo commands, acknowledges the host's blocks and sends its own messages in blocks, and injects
// faults (a lost or duplicated block, NACKs, a bad CRC). It answers the unframed Bluetooth start-up
// command with its start-up message, a Bluetooth enable request (8032) with 0033 and a force
// disconnect (802A) with 002B. It speaks through a send function, so one
// emulator serves the BLE, classic-Bluetooth and audio readers of sim/.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/controller/engine/kespa_controller_settings.h"
#include "platform/core/value.h"

namespace sim {

class KespaBleReader;
class KespaBtReader;
class KespaAudioReader;

using Bytes = vplatform::Bytes;

struct KespaReaderProfile {
    std::string productId = "0300";  // D3, ASCII
    std::string firmwareVersion = "3.01.02";
    std::optional<int> commandBlockSize;  // DF3A; absent when unset
    std::optional<int> channelBlockSize;  // DF8607; absent when unset
    std::string chipsetModel;             // DF8608; absent when empty
    bool supportsSession = true;
    std::string sessionMode = "00";
    std::string vendorTokenHex;  // the vendor token the reader's keys were set up with
    // The session derivation constants; they must match the host's.
    draviton::KespaControllerSettings sessionConstants;
    // Extra TLV bytes of the device-information and KSN answers.
    Bytes deviceInfoTlv;
    Bytes ksnTlv;
    // Size of the blocks the reader splits its own messages into (API payload bytes per frame).
    std::size_t readerBlockSize = 200;
    // The two-key Triple-DES key the reader enciphers its track packets with (32 hex digits).
    std::string trackDataKeyHex = draviton::KespaChannelSettings{}.trackDataKeyHex;
};

// A card held to the reader: swiped, its track packet; inserted, the contact EMV dialogue.
struct KespaCard {
    std::string pan = "4761739001010119";
    std::string cardholderName = "VENDAMO/TEST CARD";
    std::string expiry = "2512";  // YYMM
    std::string serviceCode = "201";
    std::string ksn = "FFFF9876543210E00001";
    // Application names offered for selection; with two or more the reader asks the host to choose.
    std::vector<std::string> applications{"VISA CREDIT"};
    bool pinRequired = true;
    // The tag the reader puts in DF8205 of its PIN request ("00": typed on the phone).
    std::string pinEntrySource = "00";
};

// What the host answered in the card dialogue, as the reader decoded it.
struct KespaCardDialogue {
    std::string terminalTimeHex;  // DF04
    std::optional<int> selectedApplication;
    std::optional<Bytes> pinDigits;  // DF28 as sent (empty: bypassed)
    std::string onlineResultTlv;     // DF3B of the online result
    std::string startEmvTlv;         // the StartEmv payload
    std::string checkCardTlv;        // the check-card payload
    bool cancelled = false;
};

// A chip card in the ICC slot (or a SAM): its answer to reset and the response it gives to each
// command APDU (hex text to hex text; any other APDU gets 6D00).
struct KespaChipCard {
    std::string atrHex = "3B6800000073C84013009000";
    std::string ksnHex = "FFFF9876543210E00002";
    std::map<std::string, std::string> responses;
};

// The reader's side of the card and keypad services outside a payment. A service without a scripted
// outcome keeps waiting, as a reader does for its cardholder, until the host cancels it.
struct KespaReaderServices {
    // DF46 of the card-data result (the card's EMV data as TLV); absent: a result without DF46.
    std::optional<Bytes> emvCardData;
    std::optional<Bytes> balance;  // DF7E of the balance result
    // One result with DF7F per record, then one without; `logNeverEnds` leaves that last one out.
    std::vector<Bytes> transactionLog;
    std::vector<Bytes> loadLog;
    bool logNeverEnds = false;
    // The key that ends a prompt (DF8524).
    std::optional<std::uint8_t> promptKey;
    // The account-selection outcome (DF860E) and the account type chosen (DF860C, left out when empty).
    std::optional<std::uint8_t> accountResult;
    Bytes accountType;
    // The LED answer (DE); a failure carries `ledErrorCode` in DF822D when it is not empty.
    std::uint8_t ledStatus = 0x00;
    Bytes ledErrorCode;
    // The phone-number outcome (DF56) and the digits typed, sent as characters in DF2D when not empty.
    std::optional<std::uint8_t> phoneResult;
    std::string phoneDigits;
};

// A CA public key in one of the reader's slots, every field hex text.
struct KespaCapkSlot {
    std::string rid;
    std::string index;
    std::string exponent;
    std::string modulus;
    std::string checksum;
    std::string size;
};

// The reader's configuration store and how it answers the configuration, key, print and update
// commands (8270/8272, 828x, 8C3x and the other key commands, 8108/8116, 8300).
struct KespaReaderConfig {
    // Terminal settings, tag to value (hex). A read of a tag not held answers status 01 for it.
    std::map<std::string, std::string> terminalSettings{
        {"9F1A", "0840"}, {"5F2A", "0840"}, {"9F33", "E0F8C8"}};
    // An update naming one of these answers status 05 (not allowed) for it and stores nothing.
    std::set<std::string> refusedTags;
    std::string gprsValue;                    // DF8238
    std::map<std::string, std::string> wifi;  // DF8209, DF820A, DF8214, DF8212 to value
    // AID records by their index (DF837C, 4 bytes) to tag to value.
    std::map<std::string, std::map<std::string, std::string>> aids;
    std::map<std::string, KespaCapkSlot> capkSlots;  // slot (DF824A) to key
    std::map<std::string, std::string> emvReports;   // application index (DF24) to AID
    // The key-encryption key the reader shares with the host (32 hex digits), for master-key injection.
    std::string kekHex;
    // The answer byte a master-key step gives instead of its own verdict, by host command ID ("8C36").
    std::map<std::string, std::uint8_t> keyStepAnswers;
    // DF52 of each print result; of the start acknowledgement when set.
    std::uint8_t printStatus = 0x00;
    std::optional<std::uint8_t> startPrintStatus;
};

// What the reader made of a master-key injection: the transport keys it took and the key it found in
// the bundle.
struct KespaKeyInjection {
    std::string tsk, tkek, tcmack;  // hex, empty until the step was accepted
    std::string masterKey, ksn;     // hex, from the bundle
    bool bundleAccepted = false;
};

// A print session as the reader saw it.
struct KespaPrintSession {
    int receiptsAnnounced = 0;
    int timeoutBcd = 0;             // DF62 read as hex digits
    std::vector<Bytes> receipts;    // each receipt's bytes, pieces joined
    std::vector<int> pieceIndexes;  // DF8222 of every piece received, in order
    int pieceRequests = 0;          // requests with an index above 0
};

class KespaReaderEmulator : public std::enable_shared_from_this<KespaReaderEmulator> {
  public:
    using Send = std::function<void(const Bytes& bytes)>;

    // One API command payload from the host, as the reader decoded it.
    struct HostCommand {
        std::string commandID;
        std::uint8_t status = 0;
        Bytes data;
        bool enciphered = false;
        bool resend = false;
    };
    // A channel acknowledgement from the host (a frame without data).
    struct HostAck {
        int status = 0;
        int blockIndex = 0;
        int maxBlockIndex = 0;
    };
    struct Answer {
        std::string commandID;
        Bytes tlv;
        std::uint8_t status = 0;
    };
    using AnswerFor = std::function<std::optional<Answer>(const HostCommand& command)>;

    // Whether `command` is a card wait (8100) that takes a chip card: its check-card mode (DF0E) has
    // the insert bit. A host arms a wait for a swipe alone before it knows a chip is allowed (a sale's
    // card inputs not yet known), and takes a chip inserted then as a failed insert.
    static bool cardWaitTakesChip(const HostCommand& command);

    explicit KespaReaderEmulator(KespaReaderProfile profile = {});

    void setSend(Send send);
    // Attach to a reader of sim/: its host writes come here, the emulator's frames go back through it.
    static std::shared_ptr<KespaReaderEmulator> attach(KespaBleReader& reader,
                                                       KespaReaderProfile profile = {});
    static std::shared_ptr<KespaReaderEmulator> attach(KespaBtReader& reader,
                                                       KespaReaderProfile profile = {});
    // On the audio jack, which carries one answer per command: each command the jack's reader hears
    // is answered with the first frame the reader has for it; the rest, and what the reader says
    // unasked (the card, its requests), it speaks afterwards, from the main queue. Every frame is
    // followed by `gap` silent samples.
    static std::shared_ptr<KespaReaderEmulator> attach(const std::shared_ptr<KespaAudioReader>& jack,
                                                       KespaReaderProfile profile = {},
                                                       std::size_t gap = 1500);

    void onHostBytes(const Bytes& chunk);
    // For the audio jack, which carries one answer per command: the first frame the reader would send
    // for `heard`, the bytes after the sync byte (one whole command, trailing filler allowed); the rest
    // is dropped. On the jack the initialisation comes bare, a channel frame behind the phone's volume
    // byte, with its check byte covering that byte too.
    std::optional<Bytes> answerOne(const Bytes& heard);
    // Every frame the reader sends for `heard`, in order, for a jack whose reader speaks the rest of
    // what it has after its answer.
    std::vector<Bytes> answerAll(const Bytes& heard);

    // ---- Scripted behaviour ------------------------------------------------------------------------
    // Replaces the built-in answer to host command `hostCommandID` (four hex digits); an empty result
    // sends nothing.
    void setAnswer(const std::string& hostCommandID, AnswerFor answer);
    // Back to the built-in answer.
    void clearAnswer(const std::string& hostCommandID);
    // A reader-started message (or a resend of one, with the resend mark).
    void sendMessage(const Answer& message, bool resendMark = false);
    // Resends the last message exactly, with the resend mark.
    void resendLastMessage();
    // One frame of raw channel data, for payloads no well-behaved reader would send.
    void sendFrame(const Bytes& channelData, bool encipheredMark = false);

    // ---- A scripted card ------------------------------------------------------------------------------
    // The next check-card command reads `card` by swipe: acknowledgement, then the result with its
    // track packet (format 65, enciphered under the profile's track-data key) in DF41.
    void presentSwipe(const KespaCard& card);
    // `card` is swiped now, during the wait running on the reader: the result goes out at once.
    void swipeNow(const KespaCard& card);
    // The next StartEmv runs the contact dialogue with `card`: terminal time, application choice
    // (two or more applications), PIN, online request and the transaction result, each step waiting
    // for the host's answer. An online result holding 8A 3030 approves, any other declines.
    void insertCard(const KespaCard& card);
    KespaCardDialogue cardDialogue() const;
    // The track packet of `card` as the reader builds it.
    Bytes trackPacket65(const KespaCard& card) const;
    // Outer tags the next check-card result carries beside DF41 (for cards whose packet wins).
    void setCheckCardResultExtraTlv(Bytes tlv);

    // ---- A chip card and contactless tags ------------------------------------------------------------
    // Power on (8250 → 0251: DE, ATR, ATR length, KSN; DE 01 without a card), power off (8252 → 0253),
    // APDU exchange (8254 → 0255) and the Tarmu exchange (8234 → 0235, DF2C) answer from `card`.
    // Lengths go back as their decimal digits in BCD (12 bytes as 00 12), the form the host reads.
    void insertChipCard(const KespaChipCard& card);
    void removeChipCard();
    // The NDEF record a tag gives to a read (8264 → 0265 with DE 00 and DF8359). NFC detection is
    // acknowledged (8260 → 0261, 8262 → 0263); detection and VAS reports are sent with sendMessage.
    void setNfcNdefRecord(const std::string& ndefHex);

    // ---- Card and keypad services ----------------------------------------------------------------------
    // How the reader answers card data, balance, logs, prompts, account selection, LEDs and phone-number
    // entry from now on; a generic cancel naming the service still waiting ends it (0011, DE 00).
    void setServices(KespaReaderServices services);

    // ---- Configuration, keys, printing and firmware update --------------------------------------------
    void setConfig(KespaReaderConfig config);
    KespaReaderConfig config() const;
    KespaKeyInjection keyInjection() const;
    KespaPrintSession printSession() const;
    // Update commands (8300) received, their data in order; each is answered 0301 with DE 00 and DF8302
    // holding the number of update commands so far.
    std::vector<Bytes> updateCommands() const;
    // The next configuration answer carries DF822D with `code` (the reader's own error) instead.
    void failNextConfigAnswer(Bytes code);

    // ---- Faults ------------------------------------------------------------------------------------
    // The next multi-block message loses block `index` on its first transmission.
    void loseBlockOnce(int index);
    // The next multi-block message sends block `index` twice.
    void duplicateBlockOnce(int index);
    // The next `count` host data frames are answered with a NACK of `status` and otherwise ignored.
    void nackNext(int count, int status);
    // The next `count` frames the reader sends carry a wrong check byte.
    void corruptCrcNext(int count);

    // ---- What the host sent -------------------------------------------------------------------------
    std::vector<HostCommand> commands() const;
    std::vector<HostAck> acks() const;
    int initialisations() const;
    // Bluetooth start-up commands answered (55 07 00 3F 00 00 03 E8 01 CE, answered 66 ... BD).
    int startUps() const;
    bool hasSession() const;

  private:
    std::vector<Bytes> process(const Bytes& chunk);
    void handleFrame(const Bytes& frame, std::vector<Bytes>& out);
    void handleInit(const Bytes& data, std::vector<Bytes>& out);
    void handlePayload(const Bytes& channelData, bool enciphered, bool resend, std::vector<Bytes>& out);
    void queueMessage(const Answer& message, bool resendMark, std::vector<Bytes>& out);
    void queueBlocks(std::size_t from, std::vector<Bytes>& out);
    Bytes frame(std::uint8_t header1, std::uint8_t header2, const Bytes& channelData);
    // The check-card result of a swipe of `card`; the PIN flag when the wait asked for one.
    Bytes swipeResult(const KespaCard& card, bool pinAsked) const;
    void flush(std::vector<Bytes> out);
    bool handleCardCommand(const HostCommand& command, std::vector<Bytes>& out);
    void sendPinRequestOrOnline(std::vector<Bytes>& out);
    void sendOnlineRequest(std::vector<Bytes>& out);
    bool handleServiceCommand(const HostCommand& command, std::vector<Bytes>& out);
    void queueLog(const std::string& resultID, const std::vector<Bytes>& records, std::vector<Bytes>& out);

    bool handleChipCommand(const HostCommand& command, std::vector<Bytes>& out);
    bool handleConfigCommand(const HostCommand& command, std::vector<Bytes>& out);
    bool handleSettingsCommand(const HostCommand& command, std::vector<Bytes>& out);
    bool handleCapkCommand(const HostCommand& command, std::vector<Bytes>& out);
    bool handleKeyCommand(const HostCommand& command, std::vector<Bytes>& out);
    bool handlePrintCommand(const HostCommand& command, std::vector<Bytes>& out);
    void queueConfigAnswer(const std::string& id, Bytes tlv, std::vector<Bytes>& out);
    KespaReaderConfig config_;
    KespaKeyInjection injection_;
    KespaPrintSession print_;
    Bytes printReceipt_;
    int printReceiptNumber_ = 0;
    std::vector<Bytes> updateCommands_;
    Bytes failNextConfig_;
    std::optional<KespaChipCard> chipCard_;
    std::string nfcNdefRecord_;

    enum class CardStep { None, WaitTerminalTime, WaitApplication, WaitPin, WaitOnlineResult };
    std::optional<KespaCard> swipeCard_;
    std::optional<KespaCard> insertedCard_;
    CardStep cardStep_ = CardStep::None;
    KespaCardDialogue dialogue_;
    Bytes checkCardExtraTlv_;
    KespaReaderServices services_;
    // The service command (its ID) that waits for its cardholder; empty when none.
    std::string waitingService_;

    const KespaReaderProfile profile_;
    mutable std::mutex mutex_;
    Send send_;
    Bytes buffer_;
    std::map<std::string, AnswerFor> answers_;
    std::optional<Bytes> sessionToken_;
    std::uint64_t randomCounter_ = 0x1122334455667788ULL;
    // The host's multi-block command being received.
    std::map<int, Bytes> hostBlocks_;
    // The reader's last message, as channel-data blocks, with its flags.
    std::vector<Bytes> lastBlocks_;
    bool lastEnciphered_ = false;
    bool lastResend_ = false;
    int loseBlock_ = -1;
    int duplicateBlock_ = -1;
    int nackCount_ = 0;
    int nackStatus_ = 0;
    int corruptCount_ = 0;
    int initialisations_ = 0;
    int startUps_ = 0;
    std::vector<HostCommand> commands_;
    std::vector<HostAck> acks_;
};

}  // namespace sim
