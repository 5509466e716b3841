#pragma once

#include "models/feedback_models.h"

#include "widgets/pushed_page.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppContainer;
class FeedbackRepository;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class SettingsSwitch;

// The feedback form: issue type, description and contact, the diagnostic
// facts that travel with the report, optional masked log excerpts (with a
// look at them first), and the submission to the backend service.
class FeedbackScreen : public PushedPage
{
    Q_OBJECT
public:
    struct Options
    {
        QString sourcePage;
        QString category = QStringLiteral("bug");
        QString description;
        QString contact;
        std::optional<QString> readerContext;
        std::optional<qint64> bookId;
        std::optional<QString> bookTitle;
        std::optional<QString> bookFormat;

        static Options fromSettings();
    };

    using EnvironmentLoader = std::function<QCoro::Task<FeedbackEnvironmentSnapshot>()>;
    using PreviewBuilder = std::function<QCoro::Task<FeedbackLogPreview>()>;

    // The five issue types in the drop-down's order.
    static const QStringList &categoryCodes();
    static QString categoryLabel(const QString &code, bool chinese);

    FeedbackScreen(AppContainer &container, Options options, QWidget *parent = nullptr);
    ~FeedbackScreen() override;

    // Tests put in their own; both are read when the page starts (the
    // environment) or when logs are switched on (the preview).
    void setEnvironmentLoader(EnvironmentLoader loader) { m_loadEnvironment = std::move(loader); }
    void setPreviewBuilder(PreviewBuilder builder) { m_buildPreview = std::move(builder); }

    // The request body from what the page holds now.
    FeedbackIssueDraft buildDraft() const;
    QCoro::Task<void> submit();
    void setIncludeLogs(bool on);

    QString category() const { return m_category; }
    const std::optional<FeedbackEnvironmentSnapshot> &environment() const { return m_environment; }
    const std::optional<FeedbackLogPreview> &preview() const { return m_preview; }
    bool includeLogs() const { return m_includeLogs; }
    bool isSubmitting() const { return m_submitting; }
    bool isLoadingLogs() const { return m_logsLoading; }

    QComboBox *categoryBox() const { return m_categoryBox; }
    QPlainTextEdit *descriptionField() const { return m_description; }
    QLineEdit *contactField() const { return m_contact; }
    QLabel *contactLabel() const { return m_contactLabel; }
    SettingsSwitch *logsSwitch() const { return m_logsSwitch; }
    QLabel *logsSummary() const { return m_logsSummary; }
    QPushButton *previewButton() const { return m_previewButton; }
    QPushButton *submitButton() const { return m_submit; }
    QLabel *infoValue(int index) const { return m_infoValues.value(index); }

signals:
    // The environment has been loaded (or replaced by unknown values).
    void environmentReady();
    // A log preview has been prepared (or its preparation failed).
    void previewReady();
    // A submission has ended, well or not.
    void submitFinished();

private:
    QCoro::Task<void> loadEnvironment();
    QCoro::Task<void> preparePreview();
    QCoro::Task<void> showLogPreviewDialog();
    QCoro::Task<void> showResultDialog(QString issueNumber);
    void refresh();
    void retranslate();
    QString pick(QStringView english, QStringView chinese) const;

    AppContainer &m_container;
    Options m_options;
    std::unique_ptr<FeedbackRepository> m_repository;
    EnvironmentLoader m_loadEnvironment;
    PreviewBuilder m_buildPreview;

    QString m_category;
    std::optional<FeedbackEnvironmentSnapshot> m_environment;
    bool m_includeLogs = false;
    bool m_logsLoading = false;
    std::optional<FeedbackLogPreview> m_preview;
    bool m_submitting = false;

    QLabel *m_intro;
    QLabel *m_categoryLabel;
    QComboBox *m_categoryBox;
    QLabel *m_descriptionLabel;
    QPlainTextEdit *m_description;
    QLabel *m_contactLabel;
    QLineEdit *m_contact;
    QLabel *m_infoTitle;
    QList<QLabel *> m_infoLabels;
    QList<QLabel *> m_infoValues;
    QLabel *m_logsTitle;
    QLabel *m_logsSubtitle;
    SettingsSwitch *m_logsSwitch;
    QProgressBar *m_logsProgress;
    QLabel *m_logsSummary;
    QPushButton *m_previewButton;
    QPushButton *m_submit;
};
