/* The C interface of the device-id library "dovix.dll" (a shared object on Linux), fixed here
 * for the installer and for every library that stands in for it. The installer finds the three
 * functions by name at every use:
 *
 *   "a1" initialises the library for an app key; 0 when it accepted the key.
 *   "b"  writes the identifier record into a zero-filled buffer of DOVIX_RECORD_SIZE bytes;
 *        0 when it wrote one.
 *   "c"  asks for the record asynchronously: the library calls the callback later, on any thread
 *        (or never), with a pointer to a record of the same layout that stays valid for the call.
 *
 * The record: bytes 0..36 the first identifier, bytes 37..69 the second, each meant to end at a
 * NUL inside its field. */
#ifndef KESTRIM_SYSINFO_DEVICE_ID_ABI_H
#define KESTRIM_SYSINFO_DEVICE_ID_ABI_H

#include <stdint.h>

#define DOVIX_RECORD_SIZE 70
#define DOVIX_FIRST_ID_OFFSET 0
#define DOVIX_FIRST_ID_SIZE 37
#define DOVIX_SECOND_ID_OFFSET 37
#define DOVIX_SECOND_ID_SIZE 33

#ifdef __cplusplus
extern "C" {
#endif

/* "a1": app key, the number 0, "", the parameters as JSON text ("" for none), "", a flag byte. */
typedef int32_t (*dovix_init_fn)(const char* app_key, int32_t reserved_number, const char* reserved_text,
                                 const char* params_json, const char* reserved_text2, uint8_t flag);
/* "b": app key, the buffer, its size (DOVIX_RECORD_SIZE). */
typedef int32_t (*dovix_read_record_fn)(const char* app_key, unsigned char* record, int32_t size);
/* The callback of "c". */
typedef void (*dovix_record_callback)(const unsigned char* record);
/* "c": app key, callback; the result is not read. */
typedef int32_t (*dovix_request_record_fn)(const char* app_key, dovix_record_callback callback);

#ifdef __cplusplus
}
#endif

#endif
