// dbftool: create, dump and check FoxPro tables.
int main() { return 0; }
