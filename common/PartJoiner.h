// Joins the part files that the download library leaves behind into the destination file.
// The window's downloads (the C export's part files) end here; tessel-get writes one file and
// needs no join.
#pragma once

#include <functional>
#include <string>

// The name of part file `index` of a download into dest: dest followed by index in decimal
// ("setup.exe" -> "setup.exe0", ..., "setup.exe10").
std::string part_file_name(const std::string &dest, int index);

// Appends part files 0 to count-1 of dest in numeric order, calling afterPart(i + 1) after
// part file i (the window services its events there), and deletes them (a failed deletion is
// ignored) once the joined file is on disk under its name. count <= 0 makes dest empty.
//
// The bytes go into a work file in dest's folder (".NAME.tessel-join", replaced if a join cut
// short left one) that is flushed to disk, renamed over dest, and its folder flushed: a power
// cut at any moment leaves every part file, or dest whole. A single part file takes dest's name
// by that rename itself when it may. A failed join never changes an existing dest. A new dest
// gets the permissions a plain create would give it; a replaced one keeps its own.
//
// Failures, as exceptions from FileStream.h:
//  * EFCreateError naming dest (also for an empty dest), before any part file is touched;
//  * EFOpenError naming the part file that cannot be opened;
//  * EReadError / EWriteError when copying or flushing fails.
// In every failure the work file is removed, every part file is kept and dest is left exactly
// as it was (but for a failed flush of the folder, after dest took the joined bytes). An
// exception thrown by afterPart aborts the join the same way.
void join_part_files(const std::string &dest, int count,
                     const std::function<void(int partsDone)> &afterPart = {});

// A join gives dest its name before it deletes the part files, first to last, so a crash in
// between leaves the last of them beside the whole file. When that is what is there (part file
// 0 gone, the others from some index on to count-1 all present, and dest ending with their
// bytes in order), deletes them, since dest holds every byte of them, and returns how many;
// otherwise touches nothing and returns 0.
int remove_joined_leftovers(const std::string &dest, int count);

// Deletes part files 0 to count-1 of dest, the library's resume state beside them
// (dest + ".tessel-state") and a join's work file, ignoring the ones that are not there.
void remove_part_files(const std::string &dest, int count);
