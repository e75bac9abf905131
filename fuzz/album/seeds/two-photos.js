// -*- Mode: java -*-
var msg_result = 'OK';
var versionNumber = 6;
var title = "Alps";
var photos = 
[

{large:"a.jpg",photo:"a.jpg",Description:"x \"y\" \\ z"},
{photo:"b.jpg",DateTimeOriginal:"2009:07:14 10:32:00"}
];
