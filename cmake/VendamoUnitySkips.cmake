# Sources compiled on their own instead of in their target's unity batches: each declares a file-local
# name that another source of its target declares too (scripts/check-unity-names.sh lists them). The
# lasting fix is a distinct name, or one shared helper in a header, and then dropping the line here.
set(VENDAMO_UNITY_SKIPS
    # upper, put, lookup
    tillora/services/receipts/receipt_layout_selection.cpp
    tillora/services/receipts/signature_receipt_data.cpp
    tillora/services/receipts/us_acquirer_receipt_data.cpp
    tillora/services/receipts/us_large_acquirer_receipt_data.cpp
    tillora/services/receipts/us_offline_decline_receipt_data.cpp
    tillora/services/receipts/us_receipt_data.cpp
    tillora/services/terminal_configuration_impl.cpp
    # filled
    tillora/services/tms/tms_update.cpp
    # not a name: in a batch GCC sees the hour, minute and second as any long and warns that the
    # stamp may not fit its buffer
    tillora/services/tms/tms_time.cpp
    # escaped
    sim/tms/transaction_history_emulator.cpp
)
