/* The archive plugin's C interface ("7za.dll"): extraction of a whole 7z archive into a folder
 * and creation of a 7z archive from files. Every call returns 0 on success or a native error
 * code (an errno value) and writes a message into the caller's buffer. */
#ifndef KESTRIM_K7Z_H
#define KESTRIM_K7Z_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define K7Z_ABI_VERSION 1

int k7z_abi_version(void);

/* Extracts every entry of the archive below the folder (created when missing). Only regular
 * files and folders are written; absolute names, ".." components, names too long or too deep,
 * links, devices and FIFOs make the call fail, and so does any damage. Owners and set-id bits
 * are never restored: files get 0644, or 0755 when the archive gives any execute bit; folders
 * created get 0755, and an existing folder keeps its mode. */
int k7z_extract(const char* archive_path, const char* folder, char* message, size_t message_size);

/* Creates the archive from `count` files; entry i is named names[i]. */
int k7z_compress(const char* archive_path, const char* const* files, const char* const* names, size_t count,
                 char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
