// Placeholder until the extension-type table lands.
