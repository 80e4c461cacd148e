# Sources compiled on their own instead of in their target's unity batches: each declares a file-local
# name that another source of its target declares too (scripts/check-unity-names.sh lists them). The
# lasting fix is a distinct name, or one shared helper in a header, and then dropping the line here.
set(VENDAMO_UNITY_SKIPS
    # escaped
    sim/tms/transaction_history_emulator.cpp
)
