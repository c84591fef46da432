// Placeholder until the class-library layer lands.
