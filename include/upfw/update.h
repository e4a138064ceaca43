/* The update engine: orchestration, the two flash writers, and the result log.
 *
 * The update and the writers need the environment store opened first (env_init, upfw/env.h)
 * to read and store partition records; they do not open it. None of them reboots. The NAND
 * writer keeps a process-wide page scratch area (ptr_to_globals): the writers must not run
 * concurrently, and nothing here is thread-safe. */
#ifndef UPFW_UPDATE_H
#define UPFW_UPDATE_H

#include <stddef.h>
#include <stdint.h>

#include "upfw/export.h"
#include "upfw/image.h"

UPFW_EXTERN_C_BEGIN

/* One partition write request, as the update fills it and both writers read it. */
typedef struct update_part {
    char dev[32];     /* MTD device node, such as /dev/mtd4 */
    char name[32];    /* partition name of g_part_str, for its record */
    uint32_t offset;  /* component data in the image file */
    uint32_t size;
    uint32_t flag;
    uint32_t addr;
    uint32_t version; /* stored as the record's ver */
    uint32_t date;    /* stored as the record's date */
    uint32_t pad;     /* non-zero: a last partial page is filled up with 0xFF */
} update_part;

UPFW_STATIC_ASSERT(sizeof(update_part) == 92, "update_part size");
UPFW_STATIC_ASSERT(offsetof(update_part, name) == 32, "update_part.name");
UPFW_STATIC_ASSERT(offsetof(update_part, offset) == 64, "update_part.offset");
UPFW_STATIC_ASSERT(offsetof(update_part, pad) == 88, "update_part.pad");

/* Installs the image: verifies every CRC-32, writes kernel and root filesystem into the slot
 * not running (from ubi.mtd=fsN on /proc/cmdline, else the stored bootargs) and the boot
 * loader, base parameters and logo when their version rules call for it, and last stores
 * bootargs and bootcmd naming that slot: it boots at the next start, no reboot here. The image
 * is opened once and read through that descriptor to the last write. Needs env_init. 0, or -1,
 * -2, -4, -5, -8, -9 (the update command's result codes). A failed check, of the image or of
 * any partition to be written, writes nothing, the environment included; after a failed write
 * the partitions written stay written and the boot variables keep naming the running slot.
 * It does not judge the image's compatibility with the device (the rules, the rollback floor):
 * that is the caller's, as update -u calls UPFW_version_check first; UPFW_install_image does
 * both. Before env_init: -4 after "Error: environment not loaded (call env_init first)". */
UPFW_API int UPFW_run_update(const char *image_path);
/* Writes 3 to /proc/sys/vm/drop_caches, then flushes file-system buffers (sync). Needs
 * nothing opened. 0, or -1 after "clean memory error!" when the cache could not be dropped
 * (nothing flushed then). Writes no flash partition and no environment. */
UPFW_API int clean_memory_and_sync(void);
/* Writes one image component into the NAND partition req->dev. Geometry, fit (good blocks
 * only), alignment and a header entry with req's offset and size are checked first; a
 * component for a partition other than ker1, ker2, fs1 and fs2 is then read whole into memory
 * and its CRC-32 checked there. Then the record of req->name is marked unfinished (one
 * environment write), flash_eraseall erases the partition, pages are written and read back
 * (bad blocks skipped, a failing one marked bad), the CRC-32 is checked and the record stored
 * (a second write). Needs env_init. 0, or -1, the record then unfinished or unchanged. */
UPFW_API int nand_flash_write_file(const char *image_path, const update_part *req);
/* Writes one image component into the SPI flash partition req->dev from its start. Size and
 * a header entry with req's offset and size are checked first, then the component is read
 * whole into memory and its CRC-32 checked there; then the record of req->name is marked
 * unfinished (one environment write), only the erase blocks needed are erased, the data
 * written from memory and read back, the CRC-32 checked and the record stored (a second
 * write). No bad-block handling. Needs env_init. 0, or -1, the record then unfinished or
 * unchanged. */
UPFW_API int spi_flash_write_file(const char *image_path, const update_part *req);
/* A zeroed block of size bytes (at least one), or NULL when memory is short; release it with
 * free(). Needs nothing; changes nothing. */
UPFW_API void *xzalloc(size_t size);
/* NAND writer's page scratch area: NULL until its first call, then process-wide; do not free it. */
UPFW_API extern void *ptr_to_globals;

/* Replaces /mnt/nand/upfw.log with the code in decimal on a line of its own, then the message
 * as given (at most 255 bytes; NULL is taken as empty), and echoes the message on stderr.
 * Needs nothing opened; writes no flash partition and no environment. The message bytes
 * written, or -1 after a message on stderr (no echo when the log could not be opened or its
 * first line written). */
UPFW_API int UPFW_log(int code, const char *message);

/* The cause of an update's refusal or failure is reported under a short stable identifier
 * (upfw(8) lists them: "unsigned", "untrusted-key", "bad-signature", "damaged", "below-floor",
 * "incompatible-platform", "does-not-fit", "running-slot-unknown", "write-failed", ...; "ok"
 * for success), the same for a check and an install. */
#define UPFW_REASON_SIZE 32
#define UPFW_MESSAGE_SIZE 256

/* One partition the update writes. */
typedef struct upfw_planned_write {
    char partition[16];  /* its name in g_part_str, such as "fs2" */
    char entry[16];      /* the image entry written there, as img_name names it: "bld", "ker", "fs", ... */
    int entry_index;     /* that entry's index in the image header */
    uint32_t version;    /* the version it installs */
    uint32_t replaces;   /* the version its record states now (for an unfinished write, the one
                          * before that write began); 0 when it states none */
    uint32_t size;       /* the component's bytes, which fit in the partition's good blocks */
    int unfinished;      /* non-zero: its record is marked incomplete (a write that never finished) */
} upfw_planned_write;

/* What a check or an install of an image ended with. */
typedef struct upfw_result {
    int code;                          /* 0, or the negative result code of update -u */
    char reason[UPFW_REASON_SIZE];     /* why, as a stable identifier; "ok" for 0 */
    char message[UPFW_MESSAGE_SIZE];   /* one line saying why, for a person */
    int slot;                          /* the slot written (1 or 2), 0 when not found out */
    int write_count;                   /* the partitions written, in order, in writes */
    upfw_planned_write writes[UPFW_ENTRY_COUNT];
} upfw_result;

/* Every check that update -u IMAGE makes before its first erase: the rollback floor and the
 * compatibility rules, the image's every CRC-32 and, on a device with trusted keys, its
 * signature, the running slot, the boot variables, each partition to be written (in the device
 * map, opened, its geometry, the component's fit in its good blocks), the first single copy
 * loaded and checked, and the save that marks the records before the first erase, tried in
 * memory only (an environment too full for it refuses the update). It writes nothing at all: no flash, no environment, no result log, no
 * marker file. Needs env_init (before it: -14 and the reason "environment-not-loaded", as the
 * compatibility check cannot be made). Returns result->code: 0 when update -u would go on to
 * write, or the code it would end with. result (may be NULL) receives the code, the reason,
 * the slot and the writes as far as they were found. */
UPFW_API int UPFW_check_image(const char *image_path, upfw_result *result);

/* Told as the update writes: the partition's name, the bytes of its component written and
 * verified so far (0 at its start, before its erase) and its total; finished is non-zero once,
 * when its pages have all been written; context is the caller's. */
typedef void (*upfw_progress_fn)(const char *partition, uint64_t done, uint64_t total, int finished, void *context);

/* Exactly what update -u IMAGE does after reading its options: the compatibility check (floor
 * and rules), the update (UPFW_run_update), and the result log (UPFW_log) with its code and
 * text. progress (may be NULL) is told of each partition's writing, with context. Needs
 * env_init (before it: -14 and the reason "environment-not-loaded", logged as update -u logs
 * it). Returns the result code, also in result (may be NULL) with the reason, the slot and the
 * writes. Not thread-safe: one update at a time in a process. */
UPFW_API int UPFW_install_image(const char *image_path, upfw_progress_fn progress, void *context,
                                upfw_result *result);

UPFW_EXTERN_C_END

#endif
