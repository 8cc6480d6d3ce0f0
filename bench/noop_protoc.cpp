// A protoc that does nothing, for timing what runs around it.
int main() { return 0; }
