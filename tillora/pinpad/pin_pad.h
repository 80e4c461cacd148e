#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

class TilloraPropertiesImpl;
class TilloraDelegate;
class PinPadEngine;
class Signature;

// How a PIN-pad driver reports the state of its link to the host. All required.
class VENDAMO_EXPORT PinPadConnectionDelegate {
  public:
    virtual ~PinPadConnectionDelegate() = default;
    virtual void connectedError(bool connected, const std::optional<vplatform::Error>& error) = 0;
    virtual void updatingConfiguration() = 0;
    virtual void initialisationCompletedError(bool completed,
                                              const std::optional<vplatform::Error>& error) = 0;
    virtual void rebootingDevice(bool rebooting) = 0;
    virtual void disconnected() = 0;
};

// How a driver in check mode reports the outcome of a PIN-pad check.
class VENDAMO_EXPORT PinPadCheckDelegate {
  public:
    virtual ~PinPadCheckDelegate() = default;
    virtual void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) = 0;
};

// A PIN-pad driver as the engine holds it: through these operations only. Amounts are minor units;
// transaction types are 1 sale and 2 refund; results of transactions arrive as callback records, link
// events on the connection delegate. Every delegate is held weakly: a vanished one is skipped.
class VENDAMO_EXPORT PinPad {
  public:
    using Properties = std::shared_ptr<TilloraPropertiesImpl>;
    using Error = std::optional<vplatform::Error>;

    virtual ~PinPad() = default;

    // The two ways a driver is set up after it is made: for transactions, or for a connection check.
    // Each answers whether the driver took the configuration.
    virtual bool initWithConfigurationApplicationIdentifierDelegate(
        Properties configuration, const OptionalText& applicationIdentifier,
        std::weak_ptr<TilloraDelegate> delegate) = 0;
    virtual bool initForCheckDelegate(Properties configuration,
                                      std::weak_ptr<PinPadCheckDelegate> delegate) = 0;
    // What the driver may ask of the engine, handed over by the engine before either set-up and held
    // weakly. A driver that asks nothing of the engine ignores it.
    virtual void setEngine(std::weak_ptr<PinPadEngine> /*engine*/) {}
    virtual void setDelegate(std::weak_ptr<TilloraDelegate> delegate) = 0;
    virtual void setPinPadConnectionDelegate(std::weak_ptr<PinPadConnectionDelegate> delegate) = 0;
    virtual void open(std::weak_ptr<PinPadConnectionDelegate> delegate) = 0;
    virtual void close() = 0;
    virtual void closeWithoutDelegateCall() = 0;
    virtual bool isConnected() = 0;
    virtual void processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                                const OptionalText& reference,
                                                                                std::int32_t transactionType,
                                                                                std::int64_t amountType,
                                                                                Properties properties) = 0;
    virtual void getCardDetails(Properties properties) = 0;
    virtual bool signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                   Error* error) = 0;
    virtual bool voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                       const OptionalText& operatorPin, Error* error) = 0;
    virtual bool idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) = 0;
    virtual bool forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                 Error* error) = 0;
    virtual bool continueDeferredAuthorizationOperatorPinError(bool continueAuthorization,
                                                               const OptionalText& operatorPin,
                                                               Error* error) = 0;
    virtual bool confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                        Error* error) = 0;
    virtual bool setSignature(std::shared_ptr<Signature> signature) = 0;
    virtual std::shared_ptr<Signature> getSignature() = 0;
    // displayTime: seconds, absent for none.
    virtual bool displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                         Error* error) = 0;
    virtual bool clearText(Error* error) = 0;
    virtual bool terminateTransaction(Error* error) = 0;
};

}  // namespace vendamo
