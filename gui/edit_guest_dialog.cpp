/*
 * Fills a form from the server's settings object and later compares the form with that same
 * object, so that only differences come out of changes(). Each edit runs validate(), which itself
 * calls changes() to learn whether there is anything to save. Numbers the server did not report
 * get a marker value in their box and stay out of the result until the user picks a real one. The
 * constructor makes every widget first, then connects the signals, because validate() reads them
 * all.
 */
#include "gui/edit_guest_dialog.hpp"

#include "gui/dialog_kit.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

// A double, so that MiB times this cannot overflow an int: the largest memory choice, 4194304 MiB,
// is 2^42 bytes.
constexpr double k_mib = 1048576.0;
// Compared with QString::size(), which counts UTF-16 units, so a character outside the basic plane
// counts twice. The number is also written out in the message in validate(); change both together.
constexpr int k_longestDescription = 4000;

QString bootText(const QString& element)
{
    if (element == QLatin1String("hd"))
        return EditGuestDialog::tr("the disk");
    if (element == QLatin1String("cdrom"))
        return EditGuestDialog::tr("the CD drive");
    if (element == QLatin1String("network"))
        return EditGuestDialog::tr("the network");
    // A device without a wording of its own is shown by its raw name, so it can still be chosen.
    return element;
}

// A box without a reported value starts one below its range, showing "(not reported)".
void setUpCount(QSpinBox* box, const QJsonValue& value, double unit)
{
    if (value.isDouble()) {
        // The fraction is dropped and the box brings the result into its range: 1610612736 bytes
        // with a unit of 1 MiB shows 1536. The range must therefore be set before this call.
        box->setValue(int(value.toDouble() / unit));
        return;
    }
    box->setSpecialValueText(EditGuestDialog::tr("(not reported)"));
    // A spin box shows its special text only at its minimum. Lowering that by one (CPUs 1 to 0,
    // memory 16 to 15) keeps the real lowest value free to be chosen.
    box->setMinimum(box->minimum() - 1);
    box->setValue(box->minimum());
}

bool showsNoValue(const QSpinBox* box)
{
    // The special text is set only for an unreported value, so a reported count of 1 CPU, also at
    // the minimum, still counts as a value.
    return !box->specialValueText().isEmpty() && box->value() == box->minimum();
}

QString firstBoot(const QJsonObject& settings)
{
    // A missing or empty list gives an empty string, as at(0) is then undefined.
    return settings.value(QLatin1String("boot")).toArray().at(0).toString();
}

} // namespace

EditGuestDialog::EditGuestDialog(const QJsonObject& settings, bool running, bool renamesOnlyStopped, QWidget* parent)
    : QDialog(parent)
    , m_settings(settings)
{
    setWindowTitle(tr("Change Settings"));

    nameEdit = new QLineEdit(settings.value(QLatin1String("name")).toString());
    nameEdit->setMaxLength(63);
    cpusBox = new QSpinBox;
    cpusBox->setRange(1, 256);
    setUpCount(cpusBox, settings.value(QLatin1String("cpus")), 1.0);
    memoryBox = new QSpinBox;
    memoryBox->setRange(16, 4194304);
    memoryBox->setSingleStep(256);
    memoryBox->setSuffix(tr(" MiB"));
    setUpCount(memoryBox, settings.value(QLatin1String("memory")), k_mib);
    // Read back from the boxes after filling: 100.5 MiB reported shows as 100, and 100 is what
    // changes() compares with.
    m_firstCpus = cpusBox->value();
    m_firstMemory = memoryBox->value();
    startBox = new QCheckBox(tr("Start it &whenever its host starts"));
    startBox->setChecked(settings.value(QLatin1String("autostart")).toBool());
    descriptionEdit = new QPlainTextEdit(settings.value(QLatin1String("description")).toString());
    descriptionEdit->setTabChangesFocus(true);
    descriptionEdit->setFixedHeight(90);
    hintLabel = new QLabel;
    hintLabel->setWordWrap(true);

    cpuTypeBox = new QComboBox;
    for (const auto& element : settings.value(QLatin1String("cpu_types")).toArray())
        cpuTypeBox->addItem(element.toString());
    // A current type that is not in the list gives index -1: nothing is selected, and changes()
    // leaves the type out until the user picks one.
    cpuTypeBox->setCurrentIndex(
        cpuTypeBox->findText(settings.value(QLatin1String("cpu_type")).toString(), Qt::MatchExactly));
    cpuTypeBox->setToolTip(tr("The kind of processor the guest is shown. The host's own is the fastest, but the guest "
                              "may then not move to a host with a different processor."));
    bootBox = new QComboBox;
    // The text shown is translated, while the item's data keeps the server's own word for
    // comparing and sending.
    for (const auto& element : settings.value(QLatin1String("boot_choices")).toArray())
        bootBox->addItem(bootText(element.toString()), element.toString());
    const QJsonValue first = settings.value(QLatin1String("boot")).toArray().at(0);
    bootBox->setCurrentIndex(first.isString() ? bootBox->findData(first.toString()) : -1);
    bootBox->setToolTip(tr("What the guest tries to start from first. The others follow in the order they had."));

    if (running && renamesOnlyStopped) {
        nameEdit->setEnabled(false);
        nameEdit->setToolTip(tr("This kind of server renames a guest only while it is stopped."));
    }

    auto* form = new QFormLayout;
    form->addRow(tr("&Name:"), nameEdit);
    form->addRow(tr("&CPUs:"), cpusBox);
    // A box with nothing to choose stays out of the form.
    const auto addChoice = [&](const QString& label, QComboBox* box) {
        if (box->count() > 0) {
            form->addRow(label, box);
        } else {
            // The hidden box still needs an owner, and changes() still reads it; being empty, its
            // index is -1 and it adds nothing.
            box->setParent(this);
            box->hide();
        }
    };
    addChoice(tr("&Kind of CPU:"), cpuTypeBox);
    form->addRow(tr("&Memory:"), memoryBox);
    addChoice(tr("Start &first from:"), bootBox);
    form->addRow(QString(), startBox);
    form->addRow(tr("&Description:"), descriptionEdit);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    if (running) {
        runningNote = new QLabel(tr("This guest is running. New CPU and memory settings are saved now and used from "
                                    "its next start; until then they are listed as waiting."));
        runningNote->setWordWrap(true);
        layout->addWidget(runningNote);
    }
    layout->addWidget(hintLabel);
    layout->addWidget(dialogs::buttonBox(this, tr("&Save"), &saveButton));

    connect(nameEdit, &QLineEdit::textChanged, this, &EditGuestDialog::validate);
    connect(descriptionEdit, &QPlainTextEdit::textChanged, this, &EditGuestDialog::validate);
    connect(startBox, &QCheckBox::toggled, this, &EditGuestDialog::validate);
    connect(cpusBox, &QSpinBox::valueChanged, this, &EditGuestDialog::validate);
    connect(memoryBox, &QSpinBox::valueChanged, this, &EditGuestDialog::validate);
    connect(cpuTypeBox, &QComboBox::currentIndexChanged, this, &EditGuestDialog::validate);
    connect(bootBox, &QComboBox::currentIndexChanged, this, &EditGuestDialog::validate);
    // The starting values were set before the signals were connected, so the hint and Save get
    // their first state here.
    validate();
    resize(480, sizeHint().height());
}

void EditGuestDialog::validate()
{
    // The order of the tests decides which message shows: a bad name hides a too long description,
    // and the check for changes comes last.
    QString message;
    if (!dialogs::guestNamePattern(nameEdit->text()))
        message = tr("A name is letters, digits and -, starting and ending with a letter or digit.");
    else if (descriptionEdit->toPlainText().size() > k_longestDescription)
        message = tr("A description is at most 4000 characters.");
    else if (changes().isEmpty())
        message = tr("Nothing has been changed yet.");
    hintLabel->setText(message);
    saveButton->setEnabled(message.isEmpty());
}

QJsonObject EditGuestDialog::changes() const
{
    QJsonObject changed;
    if (nameEdit->text() != m_settings.value(QLatin1String("name")).toString())
        changed.insert(QStringLiteral("name"), nameEdit->text());
    const QString description = descriptionEdit->toPlainText();
    if (description != m_settings.value(QLatin1String("description")).toString())
        changed.insert(QStringLiteral("description"), description);
    // Without a reported count, any real number is a change. With one, only a different number is:
    // going from 2 to 4 and back to 2 adds nothing.
    if (!showsNoValue(cpusBox)
        && (!m_settings.value(QLatin1String("cpus")).isDouble() || cpusBox->value() != m_firstCpus))
        changed.insert(QStringLiteral("cpus"), cpusBox->value());
    // Sent in bytes again: 2048 MiB becomes 2147483648.
    if (!showsNoValue(memoryBox)
        && (!m_settings.value(QLatin1String("memory")).isDouble() || memoryBox->value() != m_firstMemory))
        changed.insert(QStringLiteral("memory"), memoryBox->value() * k_mib);
    const bool start = startBox->isChecked();
    if (start != m_settings.value(QLatin1String("autostart")).toBool())
        changed.insert(QStringLiteral("autostart"), start);
    if (cpuTypeBox->currentIndex() >= 0
        && cpuTypeBox->currentText() != m_settings.value(QLatin1String("cpu_type")).toString())
        changed.insert(QStringLiteral("cpu_type"), cpuTypeBox->currentText());
    // Only the first device is compared, but the whole order is sent.
    if (bootBox->currentIndex() >= 0 && bootBox->currentData().toString() != firstBoot(m_settings))
        changed.insert(QStringLiteral("boot"), bootOrder());
    return changed;
}

QJsonArray EditGuestDialog::bootOrder() const
{
    QStringList order;
    if (bootBox->currentIndex() >= 0)
        order.append(bootBox->currentData().toString());
    // With hd, cdrom, network reported and cdrom chosen, the result is cdrom, hd, network. The
    // contains() test keeps the chosen device, and any repeated one, from appearing twice.
    for (const auto& element : m_settings.value(QLatin1String("boot")).toArray()) {
        const QString device = element.toString();
        if (!order.contains(device))
            order.append(device);
    }
    return QJsonArray::fromStringList(order);
}

} // namespace stallwick::gui
