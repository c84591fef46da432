// Placeholder until the main form lands.
