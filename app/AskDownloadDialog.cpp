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
  form->addRow(QStringLiteral("Name:"), name_);
  auto *folderRow = new QHBoxLayout;
  folder_ = new QLineEdit(folder, this);
  auto *choose = new QPushButton(QStringLiteral("Choose..."), this);
  connect(choose, &QPushButton::clicked, this, &AskDownloadDialog::browse);
  folderRow->addWidget(folder_);
  folderRow->addWidget(choose);
  form->addRow(QStringLiteral("Folder:"), folderRow);
  layout->addLayout(form);

  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  QPushButton *start = buttons->addButton(QStringLiteral("Download"), QDialogButtonBox::AcceptRole);
  start->setDefault(true);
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

void AskDownloadDialog::browse() {
  const QString chosen =
      ChooseFolder(this, QStringLiteral("Save into"), folder_->text());
  if (!chosen.isEmpty())
    folder_->setText(chosen);
}
