// A Go module that uses the code drevik generates. The versions are the
// ones Debian 13 ships, which build what its protoc plug-ins generate and
// what Debian 12's do.
module example.com/todo

go 1.19

require (
	google.golang.org/grpc v1.64.0
	google.golang.org/protobuf v1.36.5
)
