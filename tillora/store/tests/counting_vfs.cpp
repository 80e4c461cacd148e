// Puts a counting layer in front of SQLite's default file layer. `open` lets the real layer open
// the file in the memory behind our own record and marks that record from the open flags; the
// method table then forwards calls to the real file. The read and sync entries raise the owner's
// counters before they forward, so a call counts even when the real layer fails it. The
// constructor makes the layer the default and the destructor puts the earlier one back.
// Connections must be closed before the object goes, since their files point to it.
#define SQLITE_HAS_CODEC 1
#include "tillora/store/tests/counting_vfs.h"

namespace vendamo::testing {

// Our file, with the real layer's file right behind it.
struct CountingVfs::File {
    // Must stay the first member: SQLite knows the record by this part, and self() casts that
    // pointer back.
    sqlite3_file base;
    CountingVfs* owner;
    bool log;       // a write-ahead log
    bool database;  // a database file or its log: what a query reads
    // `this + 1` is the first byte after our record; the constructor adds both sizes in szOsFile,
    // so SQLite allocates room for the two.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

namespace {

CountingVfs::File* self(sqlite3_file* file) { return reinterpret_cast<CountingVfs::File*>(file); }
sqlite3_file* real(sqlite3_file* file) { return self(file)->real(); }
const sqlite3_io_methods& methods(sqlite3_file* file) { return *real(file)->pMethods; }

}  // namespace

const sqlite3_io_methods CountingVfs::kMethods = {
    3,
    [](sqlite3_file* f) { return methods(f).xClose(real(f)); },
    [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
        if (self(f)->database) ++self(f)->owner->reads_;
        return methods(f).xRead(real(f), buffer, amount, offset);
    },
    [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
        return methods(f).xWrite(real(f), buffer, amount, offset);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return methods(f).xTruncate(real(f), size); },
    [](sqlite3_file* f, int flags) {
        if (self(f)->log) ++self(f)->owner->logSyncs_;
        return methods(f).xSync(real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return methods(f).xFileSize(real(f), size); },
    [](sqlite3_file* f, int level) { return methods(f).xLock(real(f), level); },
    [](sqlite3_file* f, int level) { return methods(f).xUnlock(real(f), level); },
    [](sqlite3_file* f, int* out) { return methods(f).xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return methods(f).xFileControl(real(f), op, arg); },
    [](sqlite3_file* f) { return methods(f).xSectorSize(real(f)); },
    [](sqlite3_file* f) { return methods(f).xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return methods(f).xShmMap(real(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return methods(f).xShmLock(real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { methods(f).xShmBarrier(real(f)); },
    [](sqlite3_file* f, int remove) { return methods(f).xShmUnmap(real(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        // A real file without memory mapping answers that it has no page there.
        if (methods(f).iVersion < 3) {
            *out = nullptr;
            // Success with a null page makes SQLite fall back on xRead, where the read is counted.
            return SQLITE_OK;
        }
        return methods(f).xFetch(real(f), offset, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        if (methods(f).iVersion < 3) return SQLITE_OK;
        return methods(f).xUnfetch(real(f), offset, page);
    },
};

// Copying the real layer keeps its other entries, such as delete and access, working unchanged.
CountingVfs::CountingVfs() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.zName = "counting";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &CountingVfs::open;
    sqlite3_vfs_register(&vfs_, 1);
}

CountingVfs::~CountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
}

int CountingVfs::open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* owner = static_cast<CountingVfs*>(vfs->pAppData);
    auto* f = self(file);
    // SQLite calls xClose on a file with methods set, even after a failed open, so they start as
    // null.
    f->base.pMethods = nullptr;
    const int rc = owner->real_->xOpen(owner->real_, name, f->real(), flags, outFlags);
    // Tests the methods, not the result code: a failed open that set them still needs its xClose
    // forwarded.
    if (f->real()->pMethods) {
        f->owner = owner;
        f->log = (flags & SQLITE_OPEN_WAL) != 0;
        f->database = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
        f->base.pMethods = &kMethods;
    }
    return rc;
}

}  // namespace vendamo::testing
