/*
 * Lays out a dialog that shows a URL and lets the user edit a file name and a folder before a
 * download begins. Download leads to accept(), which puts the trimmed folder and name to the
 * caller's check and closes the box only when no reason comes back; Cancel closes it unchecked.
 * The caller sets the check after construction and reads name() and folder() while the dialog
 * still exists.
 */
#include "AskDownloadDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/FileChooser.h"

AskDownloadDialog::AskDownloadDialog(const QString &url, const QString &name, const QString &folder,
                                     QWidget *parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Download from the browser"));
  auto *layout = new QVBoxLayout(this);
  auto *from = new QLabel(url, this);
  from->setTextInteractionFlags(Qt::TextSelectableByMouse);
  from->setWordWrap(true);
  from->setMaximumWidth(480);
  layout->addWidget(from);

  auto *form = new QFormLayout;
  name_ = new QLineEdit(name, this);
  folder_ = new QLineEdit(folder, this);
  // Wide enough for a usual folder's path and a file's name to show whole.
  const int wide = fontMetrics().averageCharWidth() * 48;
  name_->setMinimumWidth(wide);
  folder_->setMinimumWidth(wide);
  auto *nameLabel = new QLabel(QStringLiteral("&Name:"), this);
  nameLabel->setBuddy(name_);
  form->addRow(nameLabel, name_);
  auto *folderRow = new QHBoxLayout;
  auto *choose = new QPushButton(QStringLiteral("&Choose..."), this);
  connect(choose, &QPushButton::clicked, this, &AskDownloadDialog::browse);
  folderRow->addWidget(folder_);
  folderRow->addWidget(choose);
  auto *folderLabel = new QLabel(QStringLiteral("&Folder:"), this);
  folderLabel->setBuddy(folder_);
  form->addRow(folderLabel, folderRow);
  layout->addLayout(form);
  problem_ = new QLabel(this);
  problem_->setWordWrap(true);
  problem_->setMaximumWidth(480);
  problem_->hide();
  layout->addWidget(problem_);

  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  QPushButton *start = buttons->addButton(QStringLiteral("&Download"), QDialogButtonBox::AcceptRole);
  start->setDefault(true);
  // accept() is virtual, so naming QDialog's slot still reaches the override below and its check.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Nothing to download under an empty name.
  connect(name_, &QLineEdit::textChanged, start,
          [start](const QString &text) { start->setEnabled(!text.trimmed().isEmpty()); });
  name_->setFocus();
  name_->selectAll();
}

QString AskDownloadDialog::name() const {
  return name_->text().trimmed();
}

QString AskDownloadDialog::folder() const {
  return folder_->text().trimmed();
}

void AskDownloadDialog::accept() {
  // With no check set the reason is empty and the box closes. Otherwise the reason is shown and
  // QDialog::accept() is not reached, so finished() is not emitted and the user can try again.
  if (const QString why = check_ ? check_(folder(), name()) : QString(); !why.isEmpty()) {
    problem_->setText(QStringLiteral("Cannot download there: %1.").arg(why));
    problem_->show();
    folder_->setFocus();
    return;
  }
  QDialog::accept();
}

// The chooser is given the folder as typed, and an empty answer leaves that text untouched.
void AskDownloadDialog::browse() {
  const QString chosen =
      ChooseFolder(this, QStringLiteral("Save into"), folder_->text());
  if (!chosen.isEmpty())
    folder_->setText(chosen);
}
