// An object for component groups with no sources of their own yet.
