// Power-cut VFS: write-through with an undo log per file, cleared by sync.
#include "state/powerloss_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tessellane::state::testing {
namespace {

// What a file held before the writes since its last sync.
struct FileLog {
  // File length at the last sync. The cut truncates to it, which drops whatever was appended
  // since.
  sqlite3_int64 durable_size = 0;
  struct Undo {
    sqlite3_int64 offset;
    std::string old_bytes;  // the bytes that were there (fewer past the end of the file)
  };
  // Kept oldest first; the cut walks it backwards.
  std::vector<Undo> undo;
};

// Keyed by path, not by handle, so unsynced writes of a file that has since been closed are still
// undone by a cut.
std::map<std::string, FileLog>& logs() {
  static std::map<std::string, FileLog> m;
  return m;
}

long g_cut_at = -1;  // writes left until the cut; -1: not armed
long g_syncs = 0;

// The default VFS. powerloss_vfs() sets it before registering, so the pl_ functions can rely on
// it.
sqlite3_vfs* g_real = nullptr;

// SQLite allocates this as raw memory and hands it over as a sqlite3_file*, so `base` must stay
// the first member for the casts to hold.
struct PlFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;  // key into logs(); null for files without a name
};

// The real methods expect their own file structure, so they must be given the inner file, never
// `f` itself.
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<PlFile*>(f)->real; }

// Puts every file back to its content at its last sync and ends the process.
[[noreturn]] void power_cut() {
  for (auto& [path, log] : logs()) {
    // Opened without O_CREAT: a file that no longer exists is skipped, not created again.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Newest first, so the oldest bytes win. If one spot went from A to B to C, the log holds A,
    // B; writing B and then A ends at A.
    for (auto it = log.undo.rbegin(); it != log.undo.rend(); ++it) {
      if (!it->old_bytes.empty()) {
        (void)::pwrite(fd, it->old_bytes.data(), it->old_bytes.size(), static_cast<off_t>(it->offset));
      }
    }
    (void)::ftruncate(fd, static_cast<off_t>(log.durable_size));
    ::close(fd);
  }
  ::_exit(kPowerCutExit);
}

// The bytes [offset, offset + n) as they are now (shorter past the end).
std::string current_bytes(sqlite3_file* real, sqlite3_int64 offset, sqlite3_int64 n) {
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  if (offset >= size) return {};
  // Clamped to the end of the file, because a short xRead reports an error. With a size of 100,
  // offset 96 and n 8, only 4 bytes are read.
  const sqlite3_int64 len = std::min(n, size - offset);
  std::string out(static_cast<std::size_t>(len), '\0');
  if (real->pMethods->xRead(real, out.data(), static_cast<int>(len), offset) != SQLITE_OK) return {};
  return out;
}

// SQLite owns the memory of the file object, so only the path string is freed here. The entry in
// logs() stays.
int pl_close(sqlite3_file* f) {
  auto* p = reinterpret_cast<PlFile*>(f);
  const int rc = p->real->pMethods->xClose(p->real);
  delete p->path;
  p->path = nullptr;
  return rc;
}
int pl_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int pl_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* p = reinterpret_cast<PlFile*>(f);
  // Armed with 1, the next write brings the counter to 0 and the cut comes before its bytes reach
  // the file. At -1 or 0 nothing is counted. Writes to files without a name count too, as this
  // stands before the path check.
  if (g_cut_at > 0 && --g_cut_at == 0) power_cut();
  // The old bytes must be read before xWrite replaces them.
  if (p->path != nullptr) logs()[*p->path].undo.push_back({off, current_bytes(p->real, off, n)});
  return p->real->pMethods->xWrite(p->real, buf, n, off);
}
int pl_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* p = reinterpret_cast<PlFile*>(f);
  // Logs the tail about to be lost, up to INT32_MAX bytes: cutting 100 bytes to 60 saves 40 bytes
  // at offset 60. When the file grows instead, the entry is empty and durable_size alone restores
  // it.
  if (p->path != nullptr) logs()[*p->path].undo.push_back({size, current_bytes(p->real, size, INT32_MAX)});
  return p->real->pMethods->xTruncate(p->real, size);
}
// The real xSync is not called. Dropping the undo entries is what makes the current content
// durable, and the size must be taken at the same moment to match it.
int pl_sync(sqlite3_file* f, int) {
  auto* p = reinterpret_cast<PlFile*>(f);
  if (p->path != nullptr) {
    ++g_syncs;
    FileLog& log = logs()[*p->path];
    log.undo.clear();
    p->real->pMethods->xFileSize(p->real, &log.durable_size);
  }
  return SQLITE_OK;
}
int pl_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int pl_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int pl_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int pl_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int pl_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int pl_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int pl_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int pl_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int pl_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void pl_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int pl_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
// SQLITE_OK with a null pointer tells SQLite to fall back to xRead.
int pl_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  // No memory-mapped reads: every read goes through xRead.
  (void)f;
  (void)off;
  (void)n;
  *out = nullptr;
  return SQLITE_OK;
}
int pl_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 is the one that includes xFetch and xUnfetch. The entries are positional and must
// follow the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,           pl_close,       pl_read,           pl_write,        pl_truncate,    pl_sync,   pl_file_size,
    pl_lock,     pl_unlock,      pl_check_reserved, pl_file_control, pl_sector_size, pl_device, pl_shm_map,
    pl_shm_lock, pl_shm_barrier, pl_shm_unmap,      pl_fetch,        pl_unfetch,
};

int pl_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* p = reinterpret_cast<PlFile*>(f);
  // SQLite calls xClose after a failed xOpen if pMethods is set. It stays null until the real open
  // has succeeded, so pl_close never meets a half-built file.
  p->base.pMethods = nullptr;
  // The real file lives directly behind this one, in the extra room that szOsFile asks for.
  p->real = reinterpret_cast<sqlite3_file*>(p + 1);
  p->path = nullptr;
  const int rc = g_real->xOpen(g_real, name, p->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // SQLite passes no name for its temporary files; they get no log and are left alone by a cut.
  if (name != nullptr) {
    p->path = new std::string(name);
    // Opening a known path again keeps its log and its durable size, so earlier unsynced writes
    // can still be undone.
    auto [it, fresh] = logs().try_emplace(*p->path);
    if (fresh) p->real->pMethods->xFileSize(p->real, &it->second.durable_size);  // on the device already
  }
  p->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int pl_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // The model treats a deletion as final: a cut does not bring the file back, and a new file of
  // that name starts with an empty log.
  logs().erase(name);
  return g_real->xDelete(g_real, name, sync_dir);
}
int pl_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int pl_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
int pl_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int pl_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int pl_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int pl_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int pl_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

const char* powerloss_vfs() {
  static sqlite3_vfs vfs = [] {
    g_real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v{};
    v.iVersion = 2;
    // Room for both structures; pl_open places the real one after PlFile.
    v.szOsFile = static_cast<int>(sizeof(PlFile)) + g_real->szOsFile;
    v.mxPathname = g_real->mxPathname;
    v.zName = "powerloss";
    v.xOpen = pl_open;
    v.xDelete = pl_delete;
    v.xAccess = pl_access;
    v.xFullPathname = pl_full_pathname;
    v.xRandomness = pl_randomness;
    v.xSleep = pl_sleep;
    v.xCurrentTime = pl_current_time;
    v.xGetLastError = pl_last_error;
    v.xCurrentTimeInt64 = pl_current_time64;
    return v;
  }();
  // The 0 keeps it from becoming the default VFS, so only connections that ask for it by name use
  // it. A failed registration yields null.
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

// Writes to all files of this VFS share the one countdown. Zero or a negative number disarms it.
void arm_power_cut(long writes) { g_cut_at = writes; }

long sync_count() { return g_syncs; }

}  // namespace tessellane::state::testing
