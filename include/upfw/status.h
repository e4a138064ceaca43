/* What the device runs and holds, in one reading that writes nothing: the slot that runs and
 * the one that boots next, the partition records, the trusted keys and the rollback floor. */
#ifndef UPFW_STATUS_H
#define UPFW_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "upfw/export.h"
#include "upfw/ptb.h"

UPFW_EXTERN_C_BEGIN

#define UPFW_STATUS_MAX_KEYS 16
#define UPFW_STATUS_FILE_SIZE 272 /* "/etc/upfw/keys/" and a file name of up to 255 bytes */
#define UPFW_STATUS_TEXT_SIZE 256
#define UPFW_STATUS_FINGERPRINT_SIZE 72 /* "sha256:" and 64 lower-case hex digits */

/* One partition's record as the environment keeps it. */
typedef struct upfw_part_status {
    uint32_t version;    /* the record's version word; 0 when has_version is 0 */
    uint32_t size;       /* bytes last written; 0 for a record marked incomplete */
    uint32_t date;       /* year << 16 | month << 8 | day; 0 when has_date is 0 */
    uint8_t has_record;  /* 1 when the environment holds a record of the partition */
    uint8_t has_version; /* 0 when the record states none: version 0, or marked incomplete */
    uint8_t has_date;    /* 0 when the record states none: date 0, or marked incomplete */
    uint8_t complete;    /* 0 when the partition was being written and that write never finished */
} upfw_part_status;

/* A key the device trusts. */
typedef struct upfw_key_status {
    char file[UPFW_STATUS_FILE_SIZE];               /* "/etc/upfw/keys/NAME" */
    char fingerprint[UPFW_STATUS_FINGERPRINT_SIZE]; /* SHA-256 of its DER SubjectPublicKeyInfo */
} upfw_key_status;

/* An entry of the key store that is not trusted, and why. */
typedef struct upfw_refused_key {
    char file[UPFW_STATUS_FILE_SIZE];
    char why[UPFW_STATUS_TEXT_SIZE];
} upfw_refused_key;

/* Every text is terminated; one longer than its field is cut. */
typedef struct upfw_status {
    uint8_t running_slot;   /* 1 or 2: the root filesystem slot that runs; 0: cannot be told */
    uint8_t next_slot;      /* 1 or 2 when bootargs and bootcmd both name that slot; else 0 */
    uint8_t switch_pending; /* 1 when both are known and differ: the next boot switches slots */
    uint8_t keyed;          /* 1 when the device has a key store (only signed images) */
    upfw_part_status parts[UPFW_PART_COUNT]; /* by partition index, as g_part_str names them */
    uint32_t key_count;                      /* entries of keys used */
    uint32_t refused_count;                  /* entries of refused used */
    uint8_t keys_truncated;                  /* 1 when more keys were trusted than keys holds */
    uint8_t refused_truncated;               /* 1 when more entries were refused than refused holds */
    uint8_t has_floor;   /* 1 when a rollback floor holds: floor is its version word */
    uint8_t default_environment; /* 1 when neither environment copy on flash is valid: what is
                                  * shown is the built-in default environment */
    uint32_t floor;
    upfw_key_status keys[UPFW_STATUS_MAX_KEYS];
    upfw_refused_key refused[UPFW_STATUS_MAX_KEYS];
    char trust_error[UPFW_STATUS_TEXT_SIZE];   /* keyed but no image trusted: why; else "" */
    char floor_error[UPFW_STATUS_TEXT_SIZE];   /* a floor is there but cannot be relied on (every
                                                * image is refused): why; else "" */
    char running_error[UPFW_STATUS_TEXT_SIZE]; /* running_slot 0: why; else "" */
} upfw_status;

UPFW_STATIC_ASSERT(sizeof(upfw_part_status) == 16, "upfw_part_status size");
UPFW_STATIC_ASSERT(offsetof(upfw_status, parts) == 4, "upfw_status.parts");
UPFW_STATIC_ASSERT(offsetof(upfw_status, keys) == 4 + 16 * UPFW_PART_COUNT + 16, "upfw_status.keys");
UPFW_STATIC_ASSERT(sizeof(upfw_status) == 196 + 16 * (272 + 72) + 16 * (272 + 256) + 3 * 256, "upfw_status size");

/* Fills out with the device's status. Needs env_init: before it (or after env_deinit) prints
 * "Error: environment not loaded (call env_init first)" on stderr (after an env_init that
 * failed, "Error: the boot environment cannot be read") and returns -1 with errno EINVAL. The running slot is read from /proc/cmdline through /proc/mtd as the update reads
 * it (without ubi.mtd= there, from the stored bootargs); the records as get_env_mtd_table
 * reads them, a boot-loader version it would take from the variable ver included; the keys
 * from /etc/upfw/keys and the floor from /etc/upfw/min-version. Writes nothing: no flash, no
 * file, not even the boot-loader version get_env_mtd_table would store. Prints nothing but
 * that error and the line of a /proc/mtd that cannot be read ("cat: /proc/mtd: ..."). 0, or
 * -1 for NULL (errno EINVAL) or a store not loaded. */
UPFW_API int UPFW_get_status(upfw_status *out);

UPFW_EXTERN_C_END

#endif
