// The file dialogs the window asks the user through, and the seam that tests put in their place.
#pragma once

#include <functional>

#include <QString>

class QWidget;

// The existing file the user picks in a modal file dialog owned by owner (may be null), titled
// caption, opened in folder, offering the files filter names ("Metalink files (*.meta4);;All
// files (*)"); empty when they cancel.
QString ChooseFileToOpen(QWidget *owner, const QString &caption, const QString &folder,
                         const QString &filter);

// The existing folder the user picks in a modal folder dialog, as ChooseFileToOpen asks for a
// file; empty when they cancel.
QString ChooseFolder(QWidget *owner, const QString &caption, const QString &folder);

// Tests replace the dialogs so that nothing waits on a modal loop: while a chooser is set,
// ChooseFileToOpen and ChooseFolder call it instead (ChooseFolder with an empty filter) and
// return its answer. An empty one restores the dialog.
// Returns the chooser it replaces, so that a test can put it back.
using FileChooser = std::function<QString(QWidget *owner, const QString &caption,
                                          const QString &folder, const QString &filter)>;
FileChooser SetFileChooser(FileChooser chooser);
