/* The archive plugin's C interface ("7za.dll"): extraction of a whole 7z archive, given as an
 * open descriptor, into a folder and creation of a 7z archive from files. Every call returns 0 on
 * success or a native error code (an errno value) and writes a message into the caller's buffer.
 * The plugin is built with the program that loads it: the loader takes it only when
 * k7z_abi_version() answers the K7Z_ABI_VERSION it was built with (2: extraction by descriptor). */
#ifndef KESTRIM_K7Z_H
#define KESTRIM_K7Z_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define K7Z_ABI_VERSION 2

int k7z_abi_version(void);

/* Extracts every entry of the archive open on `archive_fd` below the folder (created when
 * missing). The archive is read with pread(2) only, from that descriptor (and duplicates of it),
 * never opened again by a name, so what the caller checked through the descriptor is what is
 * extracted; the descriptor's file offset does not move and it stays the caller's. It must be a
 * regular file (EINVAL otherwise). Any thread; one call per folder at a time. Only regular
 * files and folders are written; absolute names, ".." components, names too long or too deep,
 * links, devices and FIFOs make the call fail, and so does any damage. Owners and set-id bits
 * are never restored: files get 0644, or 0755 when the archive gives any execute bit; folders
 * created get 0755, and an existing folder keeps its mode. */
int k7z_extract_fd(int archive_fd, const char* folder, char* message, size_t message_size);

/* Creates the archive from `count` files; entry i is named names[i]. */
int k7z_compress(const char* archive_path, const char* const* files, const char* const* names, size_t count,
                 char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
