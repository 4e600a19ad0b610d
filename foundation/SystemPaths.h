// The system's fixed paths and names, defined once for every deliverable,
// the device service and the tests.
#pragma once

namespace ZEL::Paths {

// Where sockets, logs and locks live.
inline constexpr const char kTmpDir[] = "/tmp";

// The installed application directory (with its trailing slash).
inline constexpr const char kAppDir[] = "/opt/apps/com.vyr.mphvx/files/bin/";

// Device service sockets: "%s/.%s.%s" of kTmpDir, the base name and kSocketSuffix.
// The base name is "VYR_MPHVX" for the service and "VYR_MPHVX_<slot>" for a slot.
inline constexpr const char kSocketPathFormat[] = "%s/.%s.%s";
inline constexpr const char kVendorName[] = "VYR";
inline constexpr const char kProductName[] = "MPHVX";
inline constexpr const char kSocketSuffix[] = "sock";
inline constexpr const char kServiceSocket[] = "/tmp/.VYR_MPHVX.sock";

// Our device service: its control socket (for its command-line tool) and the
// lock that keeps one service per machine.
inline constexpr const char kDeviceServiceControlSocket[] = "/tmp/.VYR_MPHVX.control";
inline constexpr const char kDeviceServiceLock[] = "/tmp/.VYR_MPHVX.lock";

// Per-user, per-slot lock held across each read-modify-write of a token's
// object directory or key slots, kept in a folder of the user's own that no
// other user can plant anything in, take or predict:
// - kUserLockFolderName under $XDG_RUNTIME_DIR, when that is a folder of the
//   user's own closed to others (mode 0700);
// - else kHomeLockFolderFormat ("%s/%s/%s.%s.locks" of the home folder,
//   kHomeCacheFolderName, kUserLockFolderName and the host name) in the
//   user's home folder ($HOME, else the one of the user database), when the
//   home folder and its cache folder are the user's own and closed to writes
//   by others;
// - else, for users without such a home, a folder under kTmpDir made with a
//   random name by mkdtemp from kTmpUserLockFolderTemplate ("%s/.%s_%s.%u.locks."
//   of kTmpDir, kVendorName, kProductName and the user id, then "XXXXXX");
//   of several of the user's own such folders the first in name order.
// The lock file in the folder: "%s/%s_%s_%u.lock" of the folder,
// kVendorName, kProductName and the slot.
inline constexpr const char kUserLockFolderName[] = "VYR_MPHVX";
inline constexpr const char kHomeCacheFolderName[] = ".cache";
inline constexpr const char kHomeLockFolderFormat[] = "%s/%s/%s.%s.locks";
inline constexpr const char kTmpUserLockFolderTemplate[] = "%s/.%s_%s.%u.locks.";
inline constexpr const char kObjectStoreLockFormat[] = "%s/%s_%s_%u.lock";
// The per-user cache of a slot's public token data, in the same folder:
// "%s/%s_%s_%u.cache" of the folder, kVendorName, kProductName and the slot.
inline constexpr const char kUserCacheFileFormat[] = "%s/%s_%s_%u.cache";

// PIN pad daemon: its socket, single-instance lock and start script.
inline constexpr const char kPinpadSocket[] = "/tmp/.KavixPinPad_MPHVX.sock";
inline constexpr const char kPinpadLock[] = "/tmp/.KavixPinPad_MPHVX.lock";
// The lock the daemon actually takes: "%s/.KavixPinPad_MPHVX.%u.lock" of
// kTmpDir and the user id, one per user (a file of mode 0600 under the name
// above could be opened only by the user who made it).
inline constexpr const char kPinpadLockFormat[] = "%s/.KavixPinPad_MPHVX.%u.lock";
inline constexpr const char kPinpadStartScript[] = "/opt/apps/com.vyr.mphvx/files/bin/openPinpadDaemon.sh";

// Trace logs of the libraries.
inline constexpr const char kTokenLog[] = "/tmp/KavixToken_MPHVX.log";
inline constexpr const char kP11Log[] = "/tmp/KavixP11_MPHVX.log";
inline constexpr const char kSkfLog[] = "/tmp/KavixSKF_MPHVX.log";
inline constexpr const char kPinpadLog[] = "/tmp/KavixPinpad_MPHVX.log";

// Manager single-instance lock: "%s/KeyManager_%s" of kTmpDir and kProductName.
inline constexpr const char kManagerLock[] = "/tmp/KeyManager_MPHVX";

// Language setting file, in the application directory.
inline constexpr const char kLanguageFileName[] = ".KeyManagerLanguage.ini";

} // namespace ZEL::Paths
