/*
 * Opens a session on a connected accessory and joins its two streams to the accessory's link. The
 * nested channel is the link's listener: bytes go to the input stream, regained space to the
 * output stream, and the link's end to both. Creation runs its checks, claims the accessory,
 * builds the streams and then installs the listener; destruction clears the listener first and
 * gives up the claim last.
 */
#include "platform/accessory/session.h"

#include <algorithm>

#include "platform/accessory/accessory_manager.h"

namespace vplatform::accessory {

// Hands what the link carries to the session's streams; held by the link only weakly, so a session
// that is gone simply stops receiving.
class Session::Channel : public LinkListener {
  public:
    Channel(std::weak_ptr<InputStream> in, std::weak_ptr<OutputStream> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    void linkReceived(const std::uint8_t* data, std::size_t length) override {
        if (auto in = in_.lock()) in->received(data, length);
    }
    void linkWritable() override {
        if (auto out = out_.lock()) out->writableAgain();
    }
    void linkClosed(std::optional<Error> error) override {
        if (auto in = in_.lock()) in->closedByLink(error);
        if (auto out = out_.lock()) out->closedByLink(error);
    }

  private:
    std::weak_ptr<InputStream> in_;
    std::weak_ptr<OutputStream> out_;
};

std::shared_ptr<Session> Session::initWithAccessoryForProtocol(const std::shared_ptr<Accessory>& accessory,
                                                               const std::string& protocolString,
                                                               std::optional<Error>* why) {
    auto refuse = [&](long code, const char* text) -> std::shared_ptr<Session> {
        setError(why, Error(kSessionErrorDomain, code, text));
        return nullptr;
    };
    if (!accessory || !accessory->isConnected())
        return refuse(SessionRefusalNotConnected, "accessory not connected");
    const auto& offered = accessory->protocolStrings();
    if (std::find(offered.begin(), offered.end(), protocolString) == offered.end()) {
        return refuse(SessionRefusalProtocolNotOffered, "accessory does not offer this protocol");
    }
    const auto declared = AccessoryManager::sharedAccessoryManager().declaredProtocols();
    if (std::find(declared.begin(), declared.end(), protocolString) == declared.end()) {
        return refuse(SessionRefusalProtocolNotDeclared, "protocol not declared by the application");
    }
    // The claim comes last among the checks, so no refusal has to give it back.
    if (!accessory->claimSession())
        return refuse(SessionRefusalInUse, "accessory already has an open session");

    std::shared_ptr<Session> session(new Session(accessory, protocolString));
    // Bytes may arrive from here on, before the input stream is opened; it buffers them until
    // then.
    accessory->link()->setListener(session->channel_);
    // The streams ignore a second linkClosed(), so the listener may have heard of the
    // disconnection too.
    if (!accessory->isConnected()) {
        // Lost the race with a disconnection: the streams report the end when opened.
        session->channel_->linkClosed(std::nullopt);
    }
    return session;
}

// The initialisers rely on the members' declaration order: accessory_ must be set before its link
// is read, and both streams before the channel.
Session::Session(std::shared_ptr<Accessory> accessory, std::string protocolString)
    : accessory_(std::move(accessory)),
      protocolString_(std::move(protocolString)),
      input_(std::make_shared<InputStream>(accessory_->link())),
      output_(std::make_shared<OutputStream>(accessory_->link())),
      channel_(std::make_shared<Channel>(input_, output_)) {}

Session::~Session() {
    // Were the claim released before this, a new session could install its listener and have it
    // cleared here. Callers may still hold the streams, so they are closed explicitly.
    accessory_->link()->setListener({});
    input_->close();
    output_->close();
    accessory_->releaseSession();
}

}  // namespace vplatform::accessory
