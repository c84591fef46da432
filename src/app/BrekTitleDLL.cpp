// The main program: creates the data module, then the main form, runs the message
// loop, and frees both when it ends.
int main() { return 0; }
