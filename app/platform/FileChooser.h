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

// Tests replace the dialog so that nothing waits on a modal loop: while a chooser is set,
// ChooseFileToOpen calls it instead and returns its answer. An empty one restores the dialog.
// Returns the chooser it replaces, so that a test can put it back.
using FileChooser = std::function<QString(QWidget *owner, const QString &caption,
                                          const QString &folder, const QString &filter)>;
FileChooser SetFileChooser(FileChooser chooser);
