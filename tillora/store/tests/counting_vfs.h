#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>

namespace vendamo::testing {

// For tests: made the default file layer of the database library while it lives, it passes every call
// to the layer that was the default and counts what reaches the disk: syncs of write-ahead logs and
// reads of database files and their logs. Connections opened while it lives use it; the others keep
// the layer they were opened with. One at a time.
class CountingVfs {
  public:
    CountingVfs();
    ~CountingVfs();
    CountingVfs(const CountingVfs&) = delete;
    CountingVfs& operator=(const CountingVfs&) = delete;

    std::size_t logSyncs() const { return logSyncs_.load(); }
    std::size_t reads() const { return reads_.load(); }

    struct File;  // the layer's own file record

  private:
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);
    static const sqlite3_io_methods kMethods;

    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
    std::atomic<std::size_t> logSyncs_{0};
    std::atomic<std::size_t> reads_{0};
};

}  // namespace vendamo::testing
