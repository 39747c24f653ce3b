// Joins the part files that the download library leaves behind into the destination file.
// The window's downloads (the C export's part files) end here; tessel-get writes one file and
// needs no join.
#pragma once

#include <functional>
#include <string>

// The name of part file `index` of a download into dest: dest followed by index in decimal
// ("setup.exe" -> "setup.exe0", ..., "setup.exe10").
std::string part_file_name(const std::string &dest, int index);

// Appends part files 0 to count-1 of dest in numeric order and deletes each one once it has
// been appended (a failed deletion is ignored), calling afterPart(i + 1) after part file i
// (the window services its events there). count <= 0 makes dest empty.
//
// The bytes go into a temporary file in dest's folder that replaces dest only when every part
// file has been appended, so a failed join never changes an existing dest. A new dest gets the
// permissions a plain create would give it; a replaced one keeps its own.
//
// Failures, as exceptions from FileStream.h:
//  * EFCreateError naming dest (also for an empty dest), before any part file is touched;
//  * EFOpenError naming the part file that cannot be opened; the part files before it are
//    deleted, it and those after it are left alone;
//  * EReadError / EWriteError when copying a part file fails; that part file is kept.
// In every failure the temporary file is removed and dest is left exactly as it was.
// An exception thrown by afterPart aborts the join the same way.
void join_part_files(const std::string &dest, int count,
                     const std::function<void(int partsDone)> &afterPart = {});

// Deletes part files 0 to count-1 of dest and the library's resume state beside them
// (dest + ".tessel-state"), ignoring the ones that are not there.
void remove_part_files(const std::string &dest, int count);
