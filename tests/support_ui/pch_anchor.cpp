// Anchors the precompiled header that the UI tests share.
