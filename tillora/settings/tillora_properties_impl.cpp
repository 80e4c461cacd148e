/*
 * Holds the terminal's settings as in-memory snapshots of the database and turns them into answers
 * for the payment code. At startup initialise() loads the rows into a shared instance; init() then
 * hands out copies, which callers read, change and save. A save writes a group of settings in a
 * transaction and then copies that group back into the shared instance. The setting lists are
 * macros, so loading, copying and writing walk the same rows. Lock order matters: the connection's
 * lock comes before the class lock, and the shared instance is touched with the class lock held.
 */
#include "tillora/settings/tillora_properties_impl.h"

#include "platform/core/base64.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// Counted once here so that a row added to one group and forgotten in a copy or save shows at build.
#define TILLORA_COUNT(form, field, key, def) +1
// Each row expands to +1, so a list of three rows would read 0 +1 +1 +1 == 3. After adding a row,
// raise the number once a load and a write overload exist for its form.
static_assert(0 TILLORA_PUBLIC_SETTINGS(TILLORA_COUNT) == 11);
static_assert(0 TILLORA_INTERNAL_SETTINGS(TILLORA_COUNT) == 113);
#undef TILLORA_COUNT

// A function-local static is built on first use, so the lock is ready even for a caller that runs
// during the static initialisation of another source file.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

// The result refers to the pointer itself, so callers must hold sharedMutex() for as long as they
// read, replace or copy through it.
std::shared_ptr<TilloraPropertiesImpl>& sharedInstance() {
    // Never destroyed: library threads may use it while the process exits.
    static auto* const instance = new std::shared_ptr<TilloraPropertiesImpl>;
    return *instance;
}

const std::string_view P = PropertiesTable;

// The field's type picks the load overload. Each one has a matching write overload below that must
// use the same storage form, or a saved value won't come back.
void load(const SQLiteHelper& h, std::string_view key, bool& out, bool def) {
    out = h.selectBooleanFromDefault(key, P, def);
}
void load(const SQLiteHelper& h, std::string_view key, std::int64_t& out, std::int64_t def) {
    out = h.selectIntegerFromDefault(key, P, static_cast<long>(def));
}
// The unsigned value travels through a signed long here and in write, so the two casts must stay
// paired.
void load(const SQLiteHelper& h, std::string_view key, std::uint64_t& out, std::uint64_t def) {
    out = static_cast<std::uint64_t>(h.selectIntegerFromDefault(key, P, static_cast<long>(def)));
}
void load(const SQLiteHelper& h, std::string_view key, OptionalText& out, const OptionalText& def) {
    out = h.selectStringFromDefault(key, P, def);
}
void load(const SQLiteHelper& h, std::string_view key, setting_forms::Pairs& out,
          const setting_forms::Pairs& def) {
    out = h.selectSetDataFromDefault(key, P, def);
}
// The key is unnamed because the helper call takes none. The same holds for the e-mail and
// currency forms and for their write overloads.
void load(const SQLiteHelper& h, std::string_view, setting_forms::AppData& out,
          const setting_forms::AppData& def) {
    out = h.selectApplicationDataFromDefault(P, def);
}
void load(const SQLiteHelper& h, std::string_view, setting_forms::Emails& out,
          const setting_forms::Emails& def) {
    out = h.selectReceiptCopyToEmailAddressesFromDefault(P, def);
}
void load(const SQLiteHelper& h, std::string_view, setting_forms::Money& out,
          const setting_forms::Money& def) {
    out = h.selectCurrencyDefault(def);
}
// The default from the list is ignored for an archive, so selectObjectFrom alone decides what a
// missing row gives.
void load(const SQLiteHelper& h, std::string_view key, setting_forms::Archive& out,
          const setting_forms::Archive&) {
    out = h.selectObjectFrom(key, P);
}

void write(const SQLiteHelper& h, std::string_view key, bool v) { h.insertBooleanValueTo(key, v, P); }
void write(const SQLiteHelper& h, std::string_view key, std::int64_t v) {
    h.insertIntegerValueTo(key, static_cast<long>(v), P);
}
void write(const SQLiteHelper& h, std::string_view key, std::uint64_t v) {
    h.insertIntegerValueTo(key, static_cast<long>(v), P);
}
void write(const SQLiteHelper& h, std::string_view key, const OptionalText& v) {
    h.insertStringValueTo(key, v, P);
}
void write(const SQLiteHelper& h, std::string_view key, const setting_forms::Pairs& v) {
    h.insertSetDataValueTo(key, v, P);
}
void write(const SQLiteHelper& h, std::string_view, const setting_forms::AppData& v) {
    h.insertApplicationDataTo(v, P);
}
void write(const SQLiteHelper& h, std::string_view, const setting_forms::Emails& v) {
    h.insertCopyToEmailAddressesTo(v, P);
}
void write(const SQLiteHelper& h, std::string_view, const setting_forms::Money& v) {
    h.insertCurrencyTo(v, P);
}
void write(const SQLiteHelper& h, std::string_view key, const setting_forms::Archive& v) {
    h.insertObjectValueTo(key, v, P);
}

// Returns false so that a bool method can fail in one statement. Methods that return an optional
// use it with a comma: the call records the error, then std::nullopt becomes the result.
bool failWith(std::optional<vplatform::Error>* error, long code) {
    vplatform::setError(error, tilloraError(code));
    return false;
}

}  // namespace

// ---------------------------------------------------------------- life cycle

std::shared_ptr<TilloraPropertiesImpl> TilloraPropertiesImpl::initFromDatabase(Error* error) {
    // Filled privately and returned only when the loads have all succeeded, so a caller can't see
    // a half-loaded configuration.
    auto instance = std::make_shared<TilloraPropertiesImpl>();
    try {
        const auto h = SQLiteHelper::init();
        // Lives until the end of the try block and so spans the loads of both groups, which keeps
        // them in one read transaction.
        const SQLiteReadTransaction snapshot;
// Each list row becomes one load call. The form wraps the default to give it the type that the
// chosen overload expects.
#define TILLORA_LOAD(form, field, key, def) load(h, key, instance->field##_, setting_forms::form(def));
        TILLORA_PUBLIC_SETTINGS(TILLORA_LOAD)
        TILLORA_INTERNAL_SETTINGS(TILLORA_LOAD)
#undef TILLORA_LOAD
    } catch (const StorageException& e) {
        vplatform::setError(error, tilloraError(e.errorCode()));
        return nullptr;
    }
    return instance;
}

// The live mode source runs init() at each use, so it follows saved changes. It also takes the
// class lock, which isn't recursive, so it must not be invoked by code that already holds that
// lock.
bool TilloraPropertiesImpl::initialise(Error* error) {
    // The store filters its stored requests by the live mode configured here.
    SQLiteHelper::setLiveModeSource([] { return init()->liveMode(); });
    // Loaded outside the class lock: the load takes the connection's lock, and a save takes the
    // connection's lock before the class lock.
    auto loaded = initFromDatabase(error);
    std::lock_guard lock(sharedMutex());
    // A failed load stores null here, so an earlier configuration is dropped and init() throws
    // until a later call succeeds.
    sharedInstance() = std::move(loaded);
    return sharedInstance() != nullptr;
}

// Releases the shared reference alone. Snapshots already handed out stay alive and readable, while
// init() throws until initialise() succeeds again.
void TilloraPropertiesImpl::dispose() {
    std::lock_guard lock(sharedMutex());
    sharedInstance().reset();
}

bool TilloraPropertiesImpl::isInitialised() {
    std::lock_guard lock(sharedMutex());
    return sharedInstance() != nullptr;
}

// Copies the 11 public and 113 internal settings while holding the class lock, so a save in
// another thread can't change the shared instance halfway through. The caller owns the copy, and
// setting a field in it doesn't touch the shared configuration before a save.
std::shared_ptr<TilloraPropertiesImpl> TilloraPropertiesImpl::init() {
    std::lock_guard lock(sharedMutex());
    const auto& shared = sharedInstance();
    if (!shared) throw InitialisationException();
    auto snapshot = std::make_shared<TilloraPropertiesImpl>();
    copyInstanceVariablesFromPropertiesToProperties(*shared, *snapshot);
    copyInstanceInternalVariablesFromPropertiesToProperties(*shared, *snapshot);
    return snapshot;
}

// Replaces the target's values field by field. When either side is the shared instance the caller
// must already hold the class lock, because this method takes none.
void TilloraPropertiesImpl::copyInstanceVariablesFromPropertiesToProperties(const TilloraPropertiesImpl& from,
                                                                            TilloraPropertiesImpl& to) {
#define TILLORA_COPY(form, field, key, def) to.field##_ = from.field##_;
    TILLORA_PUBLIC_SETTINGS(TILLORA_COPY)
}

// Besides the listed rows this passes on the merchant accounts already built, as a shared pointer.
// Both instances then use one object and needn't build it from the text again. A null pointer is
// copied too, and the target then builds its own on next use.
void TilloraPropertiesImpl::copyInstanceInternalVariablesFromPropertiesToProperties(
    const TilloraPropertiesImpl& from, TilloraPropertiesImpl& to) {
    TILLORA_INTERNAL_SETTINGS(TILLORA_COPY)
#undef TILLORA_COPY
    to.tmsMerchantAccounts_ = from.tmsMerchantAccounts_;
}

// ---------------------------------------------------------------- saving

bool TilloraPropertiesImpl::runTmsSaveSteps(Error* error) {
    const auto hooks = StoreServices::hooks();
    // A hook that isn't installed counts as success. If the hook returns false the mark stays set,
    // so the next save tries this step again.
    if (hooks.saveTmsUpdateProperty && !hooks.saveTmsUpdateProperty(tmsUpdateRequired_, error)) return false;
    tmsUpdateRequired_ = false;
    // Reached only once the TMS step has succeeded, so a failed step leaves the transaction
    // history in place.
    if (transactionHistoryResetRequired_ && hooks.disposeTransactionHistory)
        hooks.disposeTransactionHistory();
    return true;
}

// Writes each field of the chosen group, changed or not, so of two snapshots saved in turn the
// later one decides the whole group. It opens no transaction itself and lets storage exceptions
// through; saveGroups() handles both.
void TilloraPropertiesImpl::writeGroup(bool internal) const {
    const auto h = SQLiteHelper::init();
#define TILLORA_WRITE(form, field, key, def) write(h, key, field##_);
    if (internal) {
        TILLORA_INTERNAL_SETTINGS(TILLORA_WRITE)
    } else {
        TILLORA_PUBLIC_SETTINGS(TILLORA_WRITE)
    }
#undef TILLORA_WRITE
}

bool TilloraPropertiesImpl::save(Error* error) { return saveGroups(error, true, false); }

bool TilloraPropertiesImpl::saveInternalPropertiesSavePublic(Error* error, bool savePublic) {
    return saveGroups(error, savePublic, true);
}

bool TilloraPropertiesImpl::saveGroups(Error* error, bool savePublic, bool saveInternal) {
    // Done before the transaction opens, so a refusal here returns with no settings written and
    // the shared instance unchanged.
    if (!runTmsSaveSteps(error)) return false;
    try {
        SQLiteTransaction transaction;
        // Both groups use the same transaction, so a single commit() covers them.
        if (saveInternal) writeGroup(true);
        if (savePublic) writeGroup(false);
        transaction.commit();
        // Still under the connection's lock, so the shared instance follows the commits in order.
        std::lock_guard lock(sharedMutex());
        // The shared instance may be absent after dispose(), and copying it onto itself would be
        // pointless. Only the saved groups are copied: after a plain save() an altered internal
        // setting stays in this snapshot and doesn't leak into the shared configuration.
        if (const auto& shared = sharedInstance(); shared && shared.get() != this) {
            if (saveInternal) copyInstanceInternalVariablesFromPropertiesToProperties(*this, *shared);
            if (savePublic) copyInstanceVariablesFromPropertiesToProperties(*this, *shared);
        }
    } catch (const StorageException& e) {
        // A throw from a write or from the commit skips the copy above, so the shared instance
        // keeps its earlier values.
        return failWith(error, e.errorCode());
    }
    return true;
}

// ---------------------------------------------------------------- computed answers

std::int64_t TilloraPropertiesImpl::maximumAmount() const {
    // Missing text and the text "-1" both give -1 without any conversion. Otherwise the exponent
    // comes from the currency, or is 0 when none is set, so the result depends on currency_ as
    // well as on the text. minimumAmount() follows the same rule.
    if (!maximumAmountText_ || *maximumAmountText_ == "-1") return -1;
    return Utils::stringToMinorAmountExponent(
        *maximumAmountText_, currency_ ? static_cast<std::int64_t>(currency_->exponent()) : 0);
}

std::int64_t TilloraPropertiesImpl::minimumAmount() const {
    if (!minimumAmountText_ || *minimumAmountText_ == "-1") return -1;
    return Utils::stringToMinorAmountExponent(
        *minimumAmountText_, currency_ ? static_cast<std::int64_t>(currency_->exponent()) : 0);
}

// Maps a mode outside 0 to 2 to 0 when it is read: 1 stays 1, while 3 or -1 gives 0. The stored
// value itself isn't changed.
std::int64_t TilloraPropertiesImpl::USCommonDebitMode() const {
    return storedUSCommonDebitMode_ >= 0 && storedUSCommonDebitMode_ <= 2 ? storedUSCommonDebitMode_ : 0;
}

bool TilloraPropertiesImpl::isApplicationUpdateRequired() const {
    // A hook that isn't installed reads as false, both here and in isTerminalEnabled().
    const auto hooks = StoreServices::hooks();
    return hooks.isApplicationUpdateRequired && hooks.isApplicationUpdateRequired();
}

bool TilloraPropertiesImpl::isTerminalEnabled() const {
    const auto hooks = StoreServices::hooks();
    return hooks.isTerminalEnabled && hooks.isTerminalEnabled();
}

void TilloraPropertiesImpl::setLiveMode(bool value) {
    // Setting the same mode again raises neither mark. Switching away and back leaves both set, as
    // they record that a change took place, not the net difference.
    if (value != liveMode_) {
        tmsUpdateRequired_ = true;
        transactionHistoryResetRequired_ = true;
    }
    liveMode_ = value;
}

// The old list is cleared first, so null or empty text leaves no list at all.
void TilloraPropertiesImpl::setReceiptCopyToEmailAddresses(const OptionalText& text) {
    receiptCopyToEmailAddresses_.reset();
    if (text && !text->empty())
        receiptCopyToEmailAddresses_ = SQLiteHelper::createStringArrayFromStringSeparator(*text, ",");
}

bool TilloraPropertiesImpl::setRkiKeyAvailableError(const OptionalText& text, Error* error) {
    // Text is required, and a failure leaves the stored value as it was.
    if (!text || text->empty()) return failWith(error, kSettingsErrorRkiKeyAvailable);
    // The part before the first comma decides. "Y,2" and "Y" give 1, since without a comma find()
    // returns npos and substr() takes the whole text; "N,2" and "Yes" give 2.
    rkiKeyAvailable_ = text->substr(0, text->find(',')) == "Y" ? 1 : 2;
    return true;
}

// ---------------------------------------------------------------- per-AID lookups

OptionalText TilloraPropertiesImpl::lookup(const PairsField& list, const OptionalText& def,
                                           const OptionalText& aid) const {
    // The default answers when there is no AID, no list or no match. The whole list is searched
    // for the full AID first, so an exact entry wins even if one that merely shares the prefix
    // stands before it.
    if (!aid || !list) return def;
    for (const auto& pair : *list)
        if (pair.aid() == *aid) return pair.value();
    // Falls back to the first ten characters. "A0000000031010" with no entry of its own takes the
    // value of a listed "A0000000032010", since both begin "A000000003"; the first such entry
    // wins. AIDs shorter than ten characters, on either side, can match only in full.
    if (aid->size() >= 10) {
        for (const auto& pair : *list)
            if (pair.aid().size() >= 10 && pair.aid().compare(0, 10, *aid, 0, 10) == 0) return pair.value();
    }
    return def;
}

// Uses the same two-step match as lookup(), but null means no entry. The pointer leads into
// applicationData_, so it must not be kept past a change to that list; the getters below use it at
// once.
const ApplicationData* TilloraPropertiesImpl::lookupApplicationData(const OptionalText& aid) const {
    if (!aid || !applicationData_) return nullptr;
    for (const auto& entry : *applicationData_)
        if (entry.aid() == *aid) return &entry;
    if (aid->size() >= 10) {
        for (const auto& entry : *applicationData_)
            if (entry.aid().size() >= 10 && entry.aid().compare(0, 10, *aid, 0, 10) == 0) return &entry;
    }
    return nullptr;
}

// This getter and those down to getTerminalRiskManagementData() pair a per-AID list with its own
// default. Keep the two fields matched, since lookup() can't tell a wrong pair.
OptionalText TilloraPropertiesImpl::getForceOnline(const OptionalText& aid) const {
    return lookup(forceOnlineSet_, defaultForceOnline_, aid);
}
OptionalText TilloraPropertiesImpl::getFloorLimit(const OptionalText& aid) const {
    return lookup(floorLimitSet_, defaultFloorLimit_, aid);
}
OptionalText TilloraPropertiesImpl::getDdol(const OptionalText& aid) const {
    return lookup(ddolSet_, defaultDdol_, aid);
}
OptionalText TilloraPropertiesImpl::getTdol(const OptionalText& aid) const {
    return lookup(tdolSet_, defaultTdol_, aid);
}
OptionalText TilloraPropertiesImpl::getMaxRandomTargetPercentage(const OptionalText& aid) const {
    return lookup(maxRandomTargetPercentageSet_, defaultMaxRandomTargetPercentage_, aid);
}
OptionalText TilloraPropertiesImpl::getRandomTargetPercentage(const OptionalText& aid) const {
    return lookup(randomTargetPercentageSet_, defaultRandomTargetPercentage_, aid);
}
OptionalText TilloraPropertiesImpl::getRandomThresholdValue(const OptionalText& aid) const {
    return lookup(randomThresholdValueSet_, defaultRandomThresholdValue_, aid);
}
OptionalText TilloraPropertiesImpl::getTerminalRiskManagementData(const OptionalText& aid) const {
    return lookup(terminalRiskManagementDataSet_, defaultTerminalRiskManagementData_, aid);
}
// Unlike the list getters above, this one and the three TAC getters have no default to fall back
// on, so an unmatched AID gives no value.
OptionalText TilloraPropertiesImpl::getApplicationVersionNumber(const OptionalText& aid) const {
    const auto* e = lookupApplicationData(aid);
    return e ? OptionalText(e->versionNumber()) : std::nullopt;
}
OptionalText TilloraPropertiesImpl::getTACDefault(const OptionalText& aid) const {
    const auto* e = lookupApplicationData(aid);
    return e ? OptionalText(e->tacDefault()) : std::nullopt;
}
OptionalText TilloraPropertiesImpl::getTACDenial(const OptionalText& aid) const {
    const auto* e = lookupApplicationData(aid);
    return e ? OptionalText(e->tacDenial()) : std::nullopt;
}
OptionalText TilloraPropertiesImpl::getTACOnline(const OptionalText& aid) const {
    const auto* e = lookupApplicationData(aid);
    return e ? OptionalText(e->tacOnline()) : std::nullopt;
}

// ---------------------------------------------------------------- merchant accounts and documents

std::optional<TmsMerchantAccounts::Account> TilloraPropertiesImpl::cardAccount(const OptionalText& aid,
                                                                               const OptionalText& pan) {
    // The AID and the PAN are both optional: callers pass the one they know, or neither, as
    // merchantCategoryCode() does. The search is for card payments in currency_, so changing the
    // currency can change the account found.
    const auto accounts = merchantAccounts();
    if (!accounts) return std::nullopt;
    return accounts->findMerchantAccountByPaymentMethodCurrencyAidPan(kTLRPaymentMethodCard, currency_, aid,
                                                                      pan);
}

OptionalText TilloraPropertiesImpl::getMerchantIdentifierAID(const OptionalText& aid) {
    const auto account = cardAccount(aid, std::nullopt);
    return account ? account->merchantIdentifier : std::nullopt;
}

OptionalText TilloraPropertiesImpl::getAcquirerIdentifierAID(const OptionalText& aid) {
    const auto account = cardAccount(aid, std::nullopt);
    return account ? account->acquirerGuid : std::nullopt;
}

OptionalText TilloraPropertiesImpl::getMerchantIdentifierTrack2(const OptionalText& track2) {
    const auto pan = StoreServices::getMaskedPanFromTrack2BeginningIndex(track2, 6);
    // Without a PAN the method stops here. Going on would search with neither AID nor PAN and
    // could return an account that has nothing to do with this card.
    if (!pan) return std::nullopt;
    const auto account = cardAccount(std::nullopt, pan);
    return account ? account->merchantIdentifier : std::nullopt;
}

OptionalText TilloraPropertiesImpl::merchantCategoryCode() {
    const auto account = cardAccount(std::nullopt, std::nullopt);
    return account ? account->merchantCategoryCode : std::nullopt;
}

std::shared_ptr<TmsMerchantAccounts> TilloraPropertiesImpl::merchantAccounts() {
    // Built on first use and then kept, so later calls return the same object. This is why the
    // methods that reach the accounts aren't const.
    if (tmsMerchantAccounts_) return tmsMerchantAccounts_;
    if (!merchantAccountsString_ || merchantAccountsString_->empty()) return nullptr;
    const auto build = StoreServices::hooks().buildMerchantAccounts;
    // A builder that isn't installed is treated like a failed build.
    tmsMerchantAccounts_ = build ? build(*merchantAccountsString_) : nullptr;
    // A failed build drops the text from this instance, so the next call stops at the empty check
    // instead of building again.
    if (!tmsMerchantAccounts_) merchantAccountsString_.reset();
    return tmsMerchantAccounts_;
}

std::shared_ptr<TerminalConfiguration> TilloraPropertiesImpl::terminalConfiguration() {
    // Follows the steps of merchantAccounts(): the kept object, then the text, then the builder,
    // with the text dropped on failure. pciP2PEConfig() does the same, so a change to this order
    // belongs in all three.
    if (terminalConfiguration_) return terminalConfiguration_;
    if (!terminalConfigurationString_ || terminalConfigurationString_->empty()) return nullptr;
    const auto build = StoreServices::hooks().buildTerminalConfiguration;
    terminalConfiguration_ = build ? build(*terminalConfigurationString_) : nullptr;
    if (!terminalConfiguration_) terminalConfigurationString_.reset();
    return terminalConfiguration_;
}

std::shared_ptr<P2PEConfiguration> TilloraPropertiesImpl::pciP2PEConfig() {
    if (pciP2PEConfiguration_) return pciP2PEConfiguration_;
    if (!pciP2PEConfigurationString_ || pciP2PEConfigurationString_->empty()) return nullptr;
    const auto build = StoreServices::hooks().buildP2PEConfiguration;
    pciP2PEConfiguration_ = build ? build(*pciP2PEConfigurationString_) : nullptr;
    if (!pciP2PEConfiguration_) pciP2PEConfigurationString_.reset();
    return pciP2PEConfiguration_;
}

std::optional<std::map<std::string, TmsMerchantAccounts::CurrencyList>>
TilloraPropertiesImpl::availableCurrencies() {
    const auto accounts = merchantAccounts();
    // No value means that no accounts could be had, which lets a caller tell this case from an
    // empty map.
    if (!accounts) return std::nullopt;
    return accounts->availableCurrencies();
}

std::shared_ptr<CurrencyImpl>
TilloraPropertiesImpl::findAutoSelectableCurrencyForPaymentMethodCurrenciesSelectedCurrency(
    std::string_view, const TmsMerchantAccounts::CurrencyList& currencies,
    const std::shared_ptr<CurrencyImpl>& selected) const {
    // A choice needs exactly one non-null currency. An empty list or [EUR, GBP] gives null, since
    // picking from several would be a guess.
    if (currencies.size() != 1 || !currencies.front()) return nullptr;
    const auto& candidate = currencies.front();
    if (!selected) return candidate;
    // Methods agree when each offers the same single currency.
    return candidate->charCode() == selected->charCode() ? candidate : nullptr;
}

bool TilloraPropertiesImpl::tryToSetDefaultCurrency() {
    const auto available = availableCurrencies();
    if (!available) return false;
    // A payment method missing from the map gives an empty list, from which no currency can be
    // chosen.
    const auto listOf = [&](std::string_view key) {
        const auto it = available->find(std::string(key));
        return it == available->end() ? TmsMerchantAccounts::CurrencyList{} : it->second;
    };
    // Each step receives the currency chosen so far. With card [EUR], cash [EUR] and cheques
    // unsupported, EUR is chosen; with cash [GBP] instead, the second step gives null and the
    // method returns false.
    auto chosen = findAutoSelectableCurrencyForPaymentMethodCurrenciesSelectedCurrency(
        kTLRPaymentMethodCard, listOf(kTLRPaymentMethodCard), nullptr);
    if (cashSupported_)
        chosen = findAutoSelectableCurrencyForPaymentMethodCurrenciesSelectedCurrency(
            kTLRPaymentMethodCash, listOf(kTLRPaymentMethodCash), chosen);
    if (chequeSupported_)
        chosen = findAutoSelectableCurrencyForPaymentMethodCurrenciesSelectedCurrency(
            kTLRPaymentMethodCheque, listOf(kTLRPaymentMethodCheque), chosen);
    if (!chosen) return false;
    // Set on success alone and in this instance, so a failed attempt leaves the earlier currency
    // in place.
    currency_ = chosen;
    return true;
}

// ---------------------------------------------------------------- PIN-pad type and files

std::string TilloraPropertiesImpl::getPinPadType() const {
    // A name no family claims keeps the BluePad 50's texts, as it always has.
    const PinPadFamilyRow* found = PinPadUtils::familyOf(pinpadName_);
    const PinPadFamilyRow& row = found ? *found : pinPadFamilyRow(PinPadFamily::Bluepad50);
    bool other = false;
    // A family's row may hold a second type text, and its typeChoice says what selects it. With
    // One, the first text is used whatever the device reports.
    switch (row.typeChoice) {
        case PinPadTypeChoice::One:
            break;
        case PinPadTypeChoice::ByPoiModel:
            // The tests run from left to right, so the model is read only from an object that
            // holds the key. Missing information leaves the row's first text in use.
            other = poiInformation_ && poiInformation_->is_object() &&
                    poiInformation_->contains("POIModel") && (*poiInformation_)["POIModel"] == "M007";
            break;
        case PinPadTypeChoice::ByContactless:
            other = TilloraLocalProperties::sharedInstance().contactlessDevice();
            break;
    }
    return std::string(other ? row.otherTypeText : row.typeText);
}

std::optional<std::map<std::string, std::string>> TilloraPropertiesImpl::getIdentifiersError(
    std::string_view category, Error* error) const {
    // The name is checked first because getPinPadType() gives a type even for a missing name, and
    // the query could then return another family's files. The three file queries below begin the
    // same way.
    if (!pinpadName_ || pinpadName_->empty())
        return failWith(error, kTmsErrorPinPadDetailsMissing), std::nullopt;
    try {
        return SQLiteHelper::init().selectIdentifierVersionsFileCategoryPinPadType(category, getPinPadType());
    } catch (const StorageException& e) {
        return failWith(error, e.errorCode()), std::nullopt;
    }
}

std::optional<std::map<std::string, std::string>> TilloraPropertiesImpl::getFileNameVersionsError(
    std::string_view category, Error* error) const {
    if (!pinpadName_ || pinpadName_->empty())
        return failWith(error, kTmsErrorPinPadDetailsMissing), std::nullopt;
    try {
        return SQLiteHelper::init().selectFileNameVersionsFileCategoryPinPadType(category, getPinPadType());
    } catch (const StorageException& e) {
        return failWith(error, e.errorCode()), std::nullopt;
    }
}

std::optional<vplatform::Bytes> TilloraPropertiesImpl::getDataVersionFileCategoryError(
    std::string_view identifier, const OptionalText& version, std::string_view category, Error* error) const {
    if (!pinpadName_ || pinpadName_->empty())
        return failWith(error, kTmsErrorPinPadDetailsMissing), std::nullopt;
    try {
        return SQLiteHelper::init().selectDataVersionFileCategoryPinPadType(identifier, version, category,
                                                                            getPinPadType());
    } catch (const StorageException& e) {
        return failWith(error, e.errorCode()), std::nullopt;
    }
}

OptionalText TilloraPropertiesImpl::getFilenameVersionFileCategoryError(std::string_view identifier,
                                                                        const OptionalText& version,
                                                                        std::string_view category,
                                                                        Error* error) const {
    if (!pinpadName_ || pinpadName_->empty())
        return failWith(error, kTmsErrorPinPadDetailsMissing), std::nullopt;
    try {
        return SQLiteHelper::init().selectFilenameVersionFileCategoryPinPadType(identifier, version, category,
                                                                                getPinPadType());
    } catch (const StorageException& e) {
        return failWith(error, e.errorCode()), std::nullopt;
    }
}

bool TilloraPropertiesImpl::setFileFileCategoryDataVersionFilenamePinPadTypeError(
    std::string_view identifier, std::string_view category, const OptionalText& data,
    const OptionalText& version, const OptionalText& filename, std::string_view pinPadType, Error* error) {
    if (!pinpadName_ || pinpadName_->empty()) return failWith(error, kTmsErrorPinPadDetailsMissing);
    // Data present means store or replace. With neither data nor version the call deletes any
    // stored file and still returns true.
    const bool hasData = data && !data->empty();
    const bool hasVersion = version && !version->empty();
    // A version without data is refused before anything is deleted, so the file already stored
    // stays.
    if (hasVersion && !hasData) return failWith(error, kSettingsErrorFileWithoutData);
    vplatform::Bytes bytes;
    // Decoded here so that the size check below counts the file's bytes, not the longer base64
    // text.
    if (hasData) bytes = vplatform::base64DecodeLenient(*data);
    // The check counts the decimal digits of the size: 99999999 bytes has eight digits and passes,
    // 100000000 has nine and is refused. Families whose row doesn't set limitsFileSizeDigits skip
    // it.
    if (const PinPadFamilyRow* family = PinPadUtils::familyOf(pinpadName_);
        family && family->limitsFileSizeDigits && std::to_string(bytes.size()).size() > 8)
        return failWith(error, kSettingsErrorFileTooLarge);
    try {
        const auto h = SQLiteHelper::init();
        // The old file goes first and is looked up by identifier and category. The insert then
        // records the PIN-pad type passed in, not the one getPinPadType() would give.
        if (h.fileExistsFileCategory(identifier, category)) h.deleteFileFileCategory(identifier, category);
        if (hasData)
            h.insertFileVersionDataFilenameFileCategoryPinPadType(identifier, version, bytes, filename,
                                                                  category, pinPadType);
    } catch (const StorageException& e) {
        return failWith(error, e.errorCode());
    }
    return true;
}

bool TilloraPropertiesImpl::getInputCapabilityInputCapability(const OptionalText& text,
                                                              std::uint64_t& inputCapability) {
    if (!text) return false;
    const auto parts = SQLiteHelper::createStringArrayFromStringSeparator(*text, ",");
    if (parts.size() < 4) return false;
    // All parts are checked before a bit is set, so a false result leaves the caller's value
    // untouched. Parts beyond the fourth must pass as well, though they set nothing.
    for (const auto& part : parts)
        if (!Utils::validateNumericRange(part)) return false;
    // Part 0 is the lowest bit: "1,0,1,1" adds 1 + 4 + 8 = 13 to a value of 0. Bits are ORed in
    // and none is cleared, so the caller's starting value matters.
    for (std::size_t i = 0; i < 4; ++i)
        if (parts[i] == "1") inputCapability |= (1u << i);
    return true;
}

std::string TilloraPropertiesImpl::additionalConstraintChecksIcc() const {
    // The digit is the sum of two flags: 2 for on-device tipping and 1 for supported no-CVM
    // refunds, so both together give "3".
    const bool tipping = TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled();
    return tipping ? (noCvmRefundsSupported_ ? "3" : "2") : (noCvmRefundsSupported_ ? "1" : "0");
}

// Carries the tipping flag alone, worth 1 here rather than the 2 it counts for in the ICC text.
std::string TilloraPropertiesImpl::additionalConstraintChecksSwipe() const {
    return TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled() ? "1" : "0";
}

bool TilloraPropertiesImpl::isTransactionHistorySetUp() const {
    // Only the credentials of the current mode count: in live mode a complete test pair doesn't
    // help.
    const auto& user = liveMode_ ? liveWebMISUsername_ : testWebMISUsername_;
    const auto& password = liveMode_ ? liveWebMISPassword_ : testWebMISPassword_;
    return isTransactionHistorySupported() && user && !user->empty() && password && !password->empty();
}

bool TilloraPropertiesImpl::areLastTransactionICCTagsAvailable() const {
    // A storage failure reads as no tags, since this method has no way to report an error;
    // lastTransactionICCTags() does.
    try {
        const auto text = SQLiteHelper::init().selectStringFromDefault("lastTransactionICCTags",
                                                                       TransactionDataTable, std::nullopt);
        return text && !text->empty();
    } catch (const StorageException&) {
        return false;
    }
}

std::optional<std::vector<std::shared_ptr<CEXIccTag>>> TilloraPropertiesImpl::lastTransactionICCTags(
    Error* error) const {
    OptionalText text;
    try {
        text = SQLiteHelper::init().selectStringFromDefault("lastTransactionICCTags", TransactionDataTable,
                                                            std::nullopt);
    } catch (const StorageException& e) {
        return failWith(error, e.errorCode()), std::nullopt;
    }
    // Missing or empty text gives no value and records no error, whereas a failed read records
    // one, so the error tells the two apart.
    if (!text || text->empty()) return std::nullopt;
    std::vector<std::shared_ptr<CEXIccTag>> tags;
    // "|" separates the tags and "," parts a tag from its value. "9F02,0100|95" gives 9F02 with
    // the value 0100, then 95 with no value.
    for (const auto& piece : SQLiteHelper::createStringArrayFromStringSeparator(*text, "|")) {
        const auto parts = SQLiteHelper::createStringArrayFromStringSeparator(piece, ",");
        tags.push_back(CEXIccTag::iccTagWithTagValue(
            parts[0], parts.size() > 1 ? OptionalText(parts[1]) : std::nullopt));
    }
    return tags;
}

std::shared_ptr<TransactionDetails> TilloraPropertiesImpl::lastCompletedTransactionDetails() const {
    // One lock guards the three record pointers. The copy taken under it keeps the record alive
    // for the caller even if a setter replaces it straight after, but the lock doesn't cover the
    // record's contents.
    std::lock_guard lock(recordsMutex_);
    return lastCompletedTransactionDetails_;
}
void TilloraPropertiesImpl::setLastCompletedTransactionDetails(std::shared_ptr<TransactionDetails> details) {
    // If this was the last reference to the old record, it is destroyed while the lock is held, so
    // its destructor must not call back into these methods.
    std::lock_guard lock(recordsMutex_);
    lastCompletedTransactionDetails_ = std::move(details);
}
std::shared_ptr<TransactionDetails> TilloraPropertiesImpl::lastLinkedRefundTransactionDetails() const {
    std::lock_guard lock(recordsMutex_);
    return lastLinkedRefundTransactionDetails_;
}
void TilloraPropertiesImpl::setLastLinkedRefundTransactionDetails(
    std::shared_ptr<TransactionDetails> details) {
    std::lock_guard lock(recordsMutex_);
    lastLinkedRefundTransactionDetails_ = std::move(details);
}
std::shared_ptr<TransactionDetails> TilloraPropertiesImpl::lastSignatureTransactionDetails() const {
    // The lock is taken per call, so reading two records one after the other isn't a single step
    // and a setter may run in between.
    std::lock_guard lock(recordsMutex_);
    return lastSignatureTransactionDetails_;
}
void TilloraPropertiesImpl::setLastSignatureTransactionDetails(std::shared_ptr<TransactionDetails> details) {
    std::lock_guard lock(recordsMutex_);
    lastSignatureTransactionDetails_ = std::move(details);
}

}  // namespace vendamo
