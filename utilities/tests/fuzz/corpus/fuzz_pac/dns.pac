http://127.0.0.1:3128/
var r = dnsResolve("127.0.0.1");
var s = isResolvable("localhost.invalid") ? "PROXY never:1" : "PROXY ";
var __v = s + myIpAddress() + ":8080; " + (r === null ? "DIRECT" : "PROXY " + r + ":3128");
