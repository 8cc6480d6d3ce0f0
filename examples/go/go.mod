// A Go module that uses the code drevik generates. The versions are the
// ones Debian 12 ships, which build what its protoc plug-ins generate.
module example.com/todo

go 1.19

require (
	google.golang.org/grpc v1.33.3
	google.golang.org/protobuf v1.28.1
)
