#pragma once

class PreferenceStore;

// The EPUB engine's two developer switches, read by the reading screen and set
// from its debug sheet and from the settings' developer section.
class ReaderEnginePrefs
{
public:
    static constexpr const char *kDebugLayoutKey = "epub_v3_debug_layout";
    static constexpr const char *kDebugSelectionKey = "epub_v3_debug_selection";

    // False when never set.
    static bool getDebugLayout(const PreferenceStore &prefs);
    static void setDebugLayout(PreferenceStore &prefs, bool value);
    static bool getDebugSelection(const PreferenceStore &prefs);
    static void setDebugSelection(PreferenceStore &prefs, bool value);
};
