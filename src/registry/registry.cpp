// Placeholder until the registry reader lands.
