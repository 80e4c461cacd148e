/*
 * Holds one transaction's properties as optional texts behind a single mutex. Each getter locks,
 * copies its field and unlocks; each setter locks and moves the new value in. No accessor touches
 * a second field, and nothing is parsed, checked or derived. Because the lock lasts for one call,
 * a caller that reads several properties while another thread writes may see values from different
 * updates, and needs a lock of its own if they must belong together.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vendamo {

// A gateway transaction as text values, for code that lists or shows transactions. Every property
// is read and written under the record's lock, so a reader never sees a half-written value;
// `description` is the record's own field.
class CorvantaUeTransaction {
  public:
    CorvantaUeTransaction() = default;
    // A std::mutex can be neither copied nor moved, and with these declarations the class has no
    // move operations either. Share a record by pointer or reference; a std::vector of records
    // could not grow.
    CorvantaUeTransaction(const CorvantaUeTransaction&) = delete;
    CorvantaUeTransaction& operator=(const CorvantaUeTransaction&) = delete;

    // Returned by value: the copy is complete before the lock is released, whereas a reference
    // would let the caller read the text while a setter changes it.
    std::optional<std::string> transid() const {
        std::lock_guard lock(mutex_);
        return transid_;
    }
    // The parameter is taken by value, so any copying happens in the caller before the lock, and
    // the locked part is a short move. Passing std::nullopt clears the property, while "" stores a
    // text that is present but empty.
    void setTransid(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        transid_ = std::move(value);
    }
    std::optional<std::string> type() const {
        std::lock_guard lock(mutex_);
        return type_;
    }
    void setType(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        type_ = std::move(value);
    }
    // Status, response, reason and error code are independent: setting one does not clear the
    // others, so a record that is reused keeps an old reason until setReason() replaces it.
    std::optional<std::string> status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void setStatus(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        status_ = std::move(value);
    }
    std::optional<std::string> response() const {
        std::lock_guard lock(mutex_);
        return response_;
    }
    void setResponse(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        response_ = std::move(value);
    }
    std::optional<std::string> reason() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }
    void setReason(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        reason_ = std::move(value);
    }
    std::optional<std::string> errorcode() const {
        std::lock_guard lock(mutex_);
        return errorcode_;
    }
    void setErrorcode(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        errorcode_ = std::move(value);
    }
    // Kept as the text it was given, so sorting records by it compares characters, not times.
    std::optional<std::string> created() const {
        std::lock_guard lock(mutex_);
        return created_;
    }
    void setCreated(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        created_ = std::move(value);
    }
    std::optional<std::string> batchid() const {
        std::lock_guard lock(mutex_);
        return batchid_;
    }
    void setBatchid(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        batchid_ = std::move(value);
    }
    std::optional<std::string> authcode() const {
        std::lock_guard lock(mutex_);
        return authcode_;
    }
    void setAuthcode(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        authcode_ = std::move(value);
    }
    std::optional<std::string> invoice() const {
        std::lock_guard lock(mutex_);
        return invoice_;
    }
    void setInvoice(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        invoice_ = std::move(value);
    }
    std::optional<std::string> ponum() const {
        std::lock_guard lock(mutex_);
        return ponum_;
    }
    void setPonum(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        ponum_ = std::move(value);
    }
    std::optional<std::string> cardholder() const {
        std::lock_guard lock(mutex_);
        return cardholder_;
    }
    void setCardholder(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        cardholder_ = std::move(value);
    }
    std::optional<std::string> cardtype() const {
        std::lock_guard lock(mutex_);
        return cardtype_;
    }
    void setCardtype(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        cardtype_ = std::move(value);
    }
    // Being text, "0042" keeps its leading zeros; the length is not checked, so a longer value
    // would be stored whole.
    std::optional<std::string> card4last() const {
        std::lock_guard lock(mutex_);
        return card4last_;
    }
    void setCard4last(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        card4last_ = std::move(value);
    }
    std::optional<std::string> avsstreet() const {
        std::lock_guard lock(mutex_);
        return avsstreet_;
    }
    void setAvsstreet(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        avsstreet_ = std::move(value);
    }
    // Text here too, so a code such as "02134" is not shortened to 2134.
    std::optional<std::string> avszip() const {
        std::lock_guard lock(mutex_);
        return avszip_;
    }
    void setAvszip(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        avszip_ = std::move(value);
    }
    // Amount, tax and tip are not converted or compared with each other: "12.50" comes back as
    // "12.50", and a caller that needs a sum must parse them.
    std::optional<std::string> amount() const {
        std::lock_guard lock(mutex_);
        return amount_;
    }
    void setAmount(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        amount_ = std::move(value);
    }
    std::optional<std::string> tax() const {
        std::lock_guard lock(mutex_);
        return tax_;
    }
    void setTax(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        tax_ = std::move(value);
    }
    std::optional<std::string> tip() const {
        std::lock_guard lock(mutex_);
        return tip_;
    }
    // Reading the tip and then setting a changed one takes the lock twice, so a write by another
    // thread in between is lost.
    void setTip(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        tip_ = std::move(value);
    }
    std::optional<std::string> description() const {
        std::lock_guard lock(mutex_);
        return description_;
    }
    void setDescription(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        description_ = std::move(value);
    }
    std::optional<std::string> email() const {
        std::lock_guard lock(mutex_);
        return email_;
    }
    void setEmail(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        email_ = std::move(value);
    }

  private:
    // Mutable so that the const getters can lock it. It is not recursive: a new member function
    // that already holds it must use the fields directly, since calling an accessor would
    // deadlock.
    mutable std::mutex mutex_;
    // All of these start without a value, which lets a reader tell a property that was never set
    // from one set to empty text. A field added here needs the same locking in its accessors.
    std::optional<std::string> transid_;
    std::optional<std::string> type_;
    std::optional<std::string> status_;
    std::optional<std::string> response_;
    std::optional<std::string> reason_;
    std::optional<std::string> errorcode_;
    std::optional<std::string> created_;
    std::optional<std::string> batchid_;
    std::optional<std::string> authcode_;
    std::optional<std::string> invoice_;
    std::optional<std::string> ponum_;
    std::optional<std::string> cardholder_;
    std::optional<std::string> cardtype_;
    std::optional<std::string> card4last_;
    std::optional<std::string> avsstreet_;
    std::optional<std::string> avszip_;
    std::optional<std::string> amount_;
    std::optional<std::string> tax_;
    std::optional<std::string> tip_;
    std::optional<std::string> description_;
    std::optional<std::string> email_;
};

}  // namespace vendamo
