// Why a job ended as it did, told to the programs that drive it, and the rehearsal of a job:
// every check made, nothing changed.
#pragma once

#include <string>

namespace upfw::util {

// The stable identifiers a refusal or failure is reported under (upfw(8) lists them); a program
// tells causes apart by them, so they never change once released.
namespace reason {
constexpr const char *kOk = "ok";
constexpr const char *kImageUnreadable = "image-unreadable";   // cannot be opened or read
constexpr const char *kImageMalformed = "image-malformed";     // not an update image
constexpr const char *kDamaged = "damaged";                    // a component's CRC-32, or cut short
constexpr const char *kUnsigned = "unsigned";                  // no signature, device keyed
constexpr const char *kUntrustedKey = "untrusted-key";         // signed by a key not trusted
constexpr const char *kBadSignature = "bad-signature";         // signature or signed digest differs
constexpr const char *kNoTrustedKey = "no-trusted-key";        // keyed device that trusts nothing
constexpr const char *kBelowFloor = "below-floor";             // older than the rollback floor
constexpr const char *kFloorUnreadable = "floor-unreadable";   // a floor that cannot be read
constexpr const char *kIncompatiblePlatform = "incompatible-platform";
constexpr const char *kIncompatibleOem = "incompatible-oem";
constexpr const char *kIncompatiblePhy = "incompatible-phy";
constexpr const char *kIncompatibleDowngrade = "incompatible-downgrade";
constexpr const char *kIncompatiblePoe = "incompatible-poe";
constexpr const char *kIncompatibleModel = "incompatible-model";
constexpr const char *kNoRootFilesystem = "no-root-filesystem";
constexpr const char *kNoKernel = "no-kernel";
constexpr const char *kEnvironmentNotLoaded = "environment-not-loaded";
constexpr const char *kEnvironmentUnreadable = "environment-unreadable";
constexpr const char *kBootVariables = "boot-variables";       // bootargs/bootcmd name no slot, or too long
constexpr const char *kRunningSlotUnknown = "running-slot-unknown";
constexpr const char *kDeviceMap = "device-map";               // /proc/mtd lacks or repeats a partition
constexpr const char *kFlashUnavailable = "flash-unavailable"; // a partition cannot be opened or is no NAND
constexpr const char *kDoesNotFit = "does-not-fit";            // bad blocks left out
constexpr const char *kMisaligned = "misaligned";
constexpr const char *kNoMemory = "no-memory";
constexpr const char *kEnvironmentWriteFailed = "environment-write-failed";
constexpr const char *kEraseFailed = "erase-failed";
constexpr const char *kWriteFailed = "write-failed";
constexpr const char *kVerifyFailed = "verify-failed";         // read back differs from the image
constexpr const char *kFailed = "failed";                      // anything else
}  // namespace reason

// Notes why the running job is refused or fails, with the line that says so; the first note
// since clear_reason() stands, as it is the cause and later ones its consequences.
void note_reason(const char *id, const std::string &message);
void clear_reason();
// The note, or an empty id when none was made.
struct Reason {
    std::string id, message;
};
Reason noted_reason();
// Puts back a note taken before: a check made quietly ahead of the job leaves the cause to the
// job, which tells it in its own order (a damaged component before its signed digest).
void restore_reason(const Reason &r);

// While a Rehearsal lives, the job makes every check and changes nothing: no environment save,
// no marker file, no result log, no flash erased or written (each of those refuses, as a last
// guard). The update itself stops before its first save.
class Rehearsal {
public:
    Rehearsal();
    ~Rehearsal();
    Rehearsal(const Rehearsal &) = delete;
    Rehearsal &operator=(const Rehearsal &) = delete;

private:
    bool was_;
};
bool rehearsing();

}  // namespace upfw::util
