// The About box: product name, version, release stage, the database components'
// versions, the maker's links and the icon artwork. At most one exists; closing it
// destroys it.
//
// Thread ownership: main thread only.
#pragma once

#include <QWidget>

#include "Utils.h"

class QLabel;

class AboutBox : public QWidget {
    Q_OBJECT
  public:
    // The single instance, created if needed, shown and raised.
    static AboutBox* ShowInstance();
    // The instance if one exists.
    static AboutBox* Existing();
    static void DestroyInstance();

    // The red stage text: "Devel 7", "Alpha 7", "Beta 7", or empty for a release.
    static QString StageText(const Utils::VersionData& v);
    // What the two version queries report.
    static QString LibraryVersion();
    static QString PluginVersion();

    static constexpr const char* kWebSite = "https://www.vantorel.com";
    static constexpr const char* kContact = "support@vantorel.com";

  private:
    explicit AboutBox(const Utils::VersionData& version);
    QLabel* AddLabel(const char* name, int x, int y, int w, int h, const QString& text,
                     const QFont& font, const QColor& color);
};
