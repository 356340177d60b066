no scheme at all
var __v = "DIRECT";
